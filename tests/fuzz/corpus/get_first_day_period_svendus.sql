select DateDebut
From Periodes 
where Annee = :periode