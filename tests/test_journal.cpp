#include "correction/sold_item_key.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

namespace {

// A department database "BM" on one engine, with client.ini around it.
class Department {
public:
    explicit Department(const QString &engine, const QString &extraIni = {})
    {
        QDir().mkpath(m_config.path());
        const QString section =
            testsupport::newAliasSection(QStringLiteral("BM"), engine, m_config.path());
        m_config.writeClientIni(section + extraIni);
        if (engine == QLatin1String("sqlite")) {
            // The alias must name an existing file.
            const QString path = section.section(QStringLiteral("path="), 1).section('\n', 0, 0);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot create %s", qPrintable(path));
        }
        connection.AliasName = QStringLiteral("BM");
    }

    void exec(const QString &sql)
    {
        QSqlQuery query(connection.database());
        if (!query.exec(sql))
            qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    }

    TAdsConnection connection;

private:
    testsupport::ConfigFolder m_config;
};

} // namespace

class TestJournal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void soldItemKeyComesFromTheCatalogOrClientIni_data();
    void soldItemKeyComesFromTheCatalogOrClientIni();
};

void TestJournal::soldItemKeyComesFromTheCatalogOrClientIni_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("schema");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("expected"); // key text, or the start of the error
    QTest::addColumn<bool>("refused");

    const QString columns =
        QStringLiteral("periodeIntegre varchar(20), DateFacturation date, Requisition varchar(10)");
    const auto table = [&](const QString &extra) {
        return QStringLiteral("CREATE TABLE SVendus (%1%2)").arg(columns, extra);
    };
    for (const QString &engine : testsupport::engines()) {
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(engine + QStringLiteral(": ") + QLatin1String(name)))
                   << engine;
        };
        row("a one-column primary key")
            << QStringList{table(QStringLiteral(", NoVente integer PRIMARY KEY"))} << QString()
            << QStringLiteral("NoVente (clé primaire)") << false;
        row("a two-column primary key keeps its declared order")
            << QStringList{table(QStringLiteral(", A integer, B integer, PRIMARY KEY (B, A)"))}
            << QString() << QStringLiteral("B, A (clé primaire)") << false;
        row("a unique index on NOT NULL columns")
            << QStringList{table(QStringLiteral(", Ligne integer NOT NULL")),
                           QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
            << QString() << QStringLiteral("Ligne (index unique svendusligne)") << false;
        row("a unique index on a nullable column names no row")
            << QStringList{table(QStringLiteral(", Ligne integer")),
                           QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
            << QString() << QStringLiteral("La table SVendus n'a ni clé primaire") << true;
        row("a partial unique index names no row")
            << QStringList{table(QStringLiteral(", Ligne integer NOT NULL")),
                           QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne) "
                                          "WHERE Requisition IS NOT NULL")}
            << QString() << QStringLiteral("La table SVendus n'a ni clé primaire") << true;
        row("no key anywhere") << QStringList{table(QString())} << QString()
                               << QStringLiteral("La table SVendus n'a ni clé primaire") << true;
        row("no key in the engine, one named in client.ini")
            << QStringList{table(QStringLiteral(", Ligne integer"))}
            << QStringLiteral("[svendus]\nkey=LIGNE\n")
            << QStringLiteral("Ligne (nommée dans client.ini)") << false;
        row("client.ini names a column the table lacks")
            << QStringList{table(QString())} << QStringLiteral("[svendus]\nkey=Ligne\n")
            << QStringLiteral("La colonne Ligne, nommée comme clé de SVendus") << true;
        row("client.ini names another key than the engine's")
            << QStringList{table(QStringLiteral(", NoVente integer PRIMARY KEY"))}
            << QStringLiteral("[svendus]\nkey=Requisition\n")
            << QStringLiteral("La clé de SVendus nommée dans") << true;
        row("no SVendus table") << QStringList{} << QString()
                                << QStringLiteral("La table SVendus n'existe pas") << true;
    }
}

void TestJournal::soldItemKeyComesFromTheCatalogOrClientIni()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, schema);
    QFETCH(QString, ini);
    QFETCH(QString, expected);
    QFETCH(bool, refused);
    Department department(engine, ini);
    for (const QString &sql : schema)
        department.exec(sql);
    try {
        const SoldItemKey key = soldItemKey(department.connection);
        QVERIFY2(!refused, qPrintable(key.text()));
        QCOMPARE(key.text().toLower(), expected.toLower());
    } catch (const Error &error) {
        QVERIFY2(refused, qPrintable(error.message()));
        QVERIFY2(error.message().startsWith(expected), qPrintable(error.message()));
    }
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestJournal test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_journal.moc"
