select substring(min(periodeIntegre),3,4) as periode
from SVendus
Where DateFacturation is null