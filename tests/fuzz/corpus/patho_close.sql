select Distinct AccessNumber
from subrequests_VN
where SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode
and SubReqStatus = 14
