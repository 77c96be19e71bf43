Update SVendus
Set DateFacturation = :DateFinPeriode
Where Requisition in (Select AccessNumber
		FROM #PathoClose)
AND DateFacturation IS NULL