SELECT Distinct T1.AccessNumber
FROM subrequests_VN T1, Specimens T10, Blocks T9, Stains T4
WHERE T1.SubReqNumber = T10.SubReqNumber
AND T9.SpecNum = T10.Specnum
AND T9.BlockNum = T4.BlockNum
AND SubReqStatus = 14
AND SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode
AND T4.StainDate > T1.SubReqStatusDate