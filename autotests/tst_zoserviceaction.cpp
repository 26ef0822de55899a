/*
 * Checks how a service turns the action groups of a desktop file into ZoServiceAction objects, and
 * how such an object behaves by itself. The parsing tests write a desktop file into a
 * ZoTestEnvironment, load it through ZoService and inspect what actions() returns, including the
 * link from an action back to a service. The remaining tests construct actions directly and cover
 * typed property lookup, the independence of copies and the QDataStream form. The test functions
 * share two constants and no mutable state, so they do not depend on their order.
 */
#include "zoservice.h"
#include "zoserviceaction.h"
#include "zotestenvironment.h"

#include <QBuffer>
#include <QDataStream>
#include <QTest>

class ZoServiceActionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse();
    void actionServiceIsReleased();
    void badActions_data();
    void badActions();
    void property_data();
    void property();
    void copyOnWrite();
    void streamRoundTrip();
    void damagedStream();
};

namespace
{
// Set on the writing and the reading stream alike: QDataStream encodes some types differently from
// version to version, so both ends have to agree.
constexpr int StreamVersion = 15;
// Ends with a newline inside the main group, so an "Actions=" line appended to it still belongs to
// [Desktop Entry]. Appended text has to give such keys before it opens a group of its own.
const QByteArray Header("[Desktop Entry]\nName=Viewer\nExec=viewer %f\n");
}

void ZoServiceActionTest::parse()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/viewer.desktop"),
                                       Header
                                           + "Actions=A;_SEPARATOR_;B;\n"
                                             "[Desktop Action A]\nName=Open A\nIcon=a-icon\nExec=viewer --a\nX-Foo=true\n"
                                             "[Desktop Action B]\nName=Open B\nExec=viewer --b\nNoDisplay=true\n");
    const ZoServicePtr service(new ZoService(path));
    const QList<ZoServiceAction> actions = service->actions();
    // The separator takes a place in the list and the trailing semicolon adds none:
    // "A;_SEPARATOR_;B;" gives A at 0, the separator at 1 and B at 2.
    QCOMPARE(actions.size(), 3);

    const ZoServiceAction &a = actions.at(0);
    QCOMPARE(a.name(), QStringLiteral("A"));
    QCOMPARE(a.text(), QStringLiteral("Open A"));
    QCOMPARE(a.icon(), QStringLiteral("a-icon"));
    QCOMPARE(a.exec(), QStringLiteral("viewer --a"));
    QVERIFY(!a.noDisplay());
    QVERIFY(!a.isSeparator());
    // Only the keys without a field of their own are data.
    QCOMPARE(a.data().toMap(), QVariantMap({{QStringLiteral("X-Foo"), QStringLiteral("true")}}));

    QVERIFY(actions.at(1).isSeparator());
    QVERIFY(actions.at(1).text().isNull());
    // An action with NoDisplay=true stays in the list and is merely flagged; hiding it is up to
    // the caller.
    QVERIFY(actions.at(2).noDisplay());

    // The service reached through an action is usable by itself: it has the name from the main
    // group and the full list, separator included.
    for (const ZoServiceAction &action : actions) {
        QVERIFY(action.service());
        QCOMPARE(action.service()->name(), QStringLiteral("Viewer"));
        QCOMPARE(action.service()->actions().size(), 3);
    }
}

void ZoServiceActionTest::actionServiceIsReleased()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/viewer.desktop"),
                                       Header + "Actions=A;\n[Desktop Action A]\nName=A\nExec=viewer --a\n");
    ZoServicePtr service(new ZoService(path));
    const ZoServicePtr actionService = service->actions().first().service();
    QVERIFY(actionService);
    QCOMPARE(actionService->actions().size(), 1);
    // Once the service and its actions are gone only this test holds the action's service: it
    // does not keep itself alive through its own actions.
    service.reset();
    // ref is the counter inside the shared object, so it covers the pointers held elsewhere too. A
    // cycle from the service through its actions back to itself would leave it above 1.
    QCOMPARE(actionService->ref.loadRelaxed(), 1);
}

// The groups column is appended to Header, and %1 in a warning stands for the path, known once the
// file is written. A bad action is dropped alone: the valid one is kept whether it is listed after
// the bad one (first row) or before it (second row).
void ZoServiceActionTest::badActions_data()
{
    QTest::addColumn<QByteArray>("groups");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("listed without a group")
        << QByteArray("Actions=missing;ok;\n[Desktop Action ok]\nName=Ok\nExec=ok\n")
        << QStringLiteral("The desktop file \"%1\" references the action \"missing\" but doesn't define it")
        << QStringList{QStringLiteral("ok")};
    QTest::newRow("group without Exec")
        << QByteArray("Actions=ok;noexec;\n[Desktop Action ok]\nName=Ok\nExec=ok\n[Desktop Action noexec]\nName=N\n")
        << QStringLiteral("The action \"noexec\" in the desktop file \"%1\" has no Name or no Exec key")
        << QStringList{QStringLiteral("ok")};
    QTest::newRow("group without Name")
        << QByteArray("Actions=noname;\n[Desktop Action noname]\nExec=n\n")
        << QStringLiteral("The action \"noname\" in the desktop file \"%1\" has no Name or no Exec key") << QStringList();
}

void ZoServiceActionTest::badActions()
{
    QFETCH(QByteArray, groups);
    QFETCH(QString, warning);
    QFETCH(QStringList, kept);

    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/bad.desktop"), Header + groups);
    // Has to be registered before the service is created, or the warning would be printed as
    // usual. QtTest also fails the test if the message does not arrive, so this line checks the
    // text and the path in it.
    QTest::ignoreMessage(QtWarningMsg, warning.arg(path).toUtf8().constData());
    const ZoServicePtr service(new ZoService(path));
    // Losing an action, even the sole one as in the last row, does not make the service invalid.
    QVERIFY(service->isValid());
    QStringList names;
    for (const ZoServiceAction &action : service->actions()) {
        names.append(action.name());
    }
    QCOMPARE(names, kept);
}

void ZoServiceActionTest::property_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("text as bool") << "X-Flag" << int(QMetaType::Bool) << QVariant(true);
    QTest::newRow("text unchanged") << "X-Flag" << int(QMetaType::QString) << QVariant(QStringLiteral("true"));
    QTest::newRow("text as int") << "X-Count" << int(QMetaType::Int) << QVariant(3);
    QTest::newRow("stored list kept") << "X-List" << int(QMetaType::QStringList)
                                      << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")});
    // A missing key gives an invalid QVariant and not false, so a caller can tell "absent" from
    // "set to false".
    QTest::newRow("absent key") << "X-None" << int(QMetaType::Bool) << QVariant();
}

void ZoServiceActionTest::property()
{
    QFETCH(QString, key);
    QFETCH(int, type);
    QFETCH(QVariant, expected);

    ZoServiceAction action(QStringLiteral("a"), QStringLiteral("A"), QString(), QStringLiteral("a"));
    // property() looks its keys up in this map. Two values are text, as the parser stores them,
    // and one is already a list, which has to come back without conversion.
    action.setData(QVariantMap{{QStringLiteral("X-Flag"), QStringLiteral("true")},
                               {QStringLiteral("X-Count"), QStringLiteral("3")},
                               {QStringLiteral("X-List"), QStringList{QStringLiteral("a"), QStringLiteral("b")}}});
    const QVariant value = action.property(key, QMetaType::Type(type));
    QCOMPARE(value, expected);
    // QVariant equality may convert between types in Qt 5, so the text "3" could pass as the
    // number 3 above. Comparing the type ids rules that out.
    QCOMPARE(value.userType(), expected.userType());
}

void ZoServiceActionTest::copyOnWrite()
{
    ZoServiceAction original(QStringLiteral("a"), QStringLiteral("A"), QString(), QStringLiteral("a"));
    original.setData(QStringLiteral("first"));
    // Both setters run after this copy is made, so a write that reached data shared with the
    // original would show up in the checks below.
    ZoServiceAction copy = original;
    copy.setData(QStringLiteral("second"));
    const ZoServicePtr service(new ZoService(QStringLiteral("S"), QStringLiteral("s"), QString()));
    copy.attachService(service);
    QCOMPARE(original.data().toString(), QStringLiteral("first"));
    QVERIFY(!original.service());
    QCOMPARE(copy.data().toString(), QStringLiteral("second"));
    QCOMPARE(copy.service(), service);
}

void ZoServiceActionTest::streamRoundTrip()
{
    ZoServiceAction original(QStringLiteral("new"), QStringLiteral("New"), QStringLiteral("icon"),
                             QStringLiteral("app --new"), true);
    // The nested list mixes a number and a text, so the stream has to carry the type of each value
    // and not just its text.
    original.setData(QVariantMap{{QStringLiteral("X-Nested"), QVariantList{1, QStringLiteral("two")}}});
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(StreamVersion);
        out << original;
    }
    const ZoServicePtr service(new ZoService(QStringLiteral("S"), QStringLiteral("s"), QString()));
    // Starts with values that differ from the original, so a field skipped by the reading operator
    // would show. The attached service has to survive the read.
    ZoServiceAction read(QStringLiteral("x"), QString(), QString(), QString(), false, service);
    QDataStream in(bytes);
    in.setVersion(StreamVersion);
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(read.name(), original.name());
    QCOMPARE(read.text(), original.text());
    QCOMPARE(read.icon(), original.icon());
    QCOMPARE(read.exec(), original.exec());
    QCOMPARE(read.noDisplay(), true);
    QCOMPARE(read.data(), original.data());
    // The service is not part of the stream form.
    QCOMPARE(read.service(), service);
}

void ZoServiceActionTest::damagedStream()
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(StreamVersion);
        out << ZoServiceAction(QStringLiteral("n"), QStringLiteral("t"), QStringLiteral("i"), QStringLiteral("e"));
    }
    // A string length far beyond the end of the data must not be believed.
    QByteArray hostile = bytes;
    // QDataStream writes integers big-endian by default, so byte 0 is the top byte of the length.
    // A one-character string takes 2 bytes of UTF-16, length 00 00 00 02, which becomes 7f 00 00
    // 02, or 2130706434.
    hostile[0] = char(0x7f);
    // The first input lacks just its last byte, so the damage shows at the very end of the read;
    // the second is damaged from its first field on.
    for (const QByteArray &input : {bytes.left(bytes.size() - 1), hostile}) {
        QDataStream in(input);
        in.setVersion(StreamVersion);
        ZoServiceAction read;
        in >> read;
        // Either error status will do, and what the action holds after a failed read is left open.
        QVERIFY(in.status() != QDataStream::Ok);
    }
}

ZO_ISOLATED_TEST_MAIN(ZoServiceActionTest)

#include "tst_zoserviceaction.moc"
