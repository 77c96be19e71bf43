select 'it''s; :x #T', "a"";:b", [c]];#d] /* ; :e /* */ -- :f
from t where y = :p::date and z = :P; ;