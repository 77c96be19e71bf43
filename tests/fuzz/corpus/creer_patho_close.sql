/* Table Type of PathoClose.ADT is ADT*/
Create Table "#PathoClose" ( AccessNumber Char( 10 ));

Create Index "AccessNumber" on #PathoClose( AccessNumber );