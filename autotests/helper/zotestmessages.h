#ifndef ZOTESTMESSAGES_H
#define ZOTESTMESSAGES_H

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

/*
 * Records the messages logged while it lives, from any thread. Instances nest: a message reaches
 * the innermost one, and goes on to the handler that was installed before it (an outer instance,
 * or QTest's own, which checks expected messages) as `pass` says.
 *   category  when given, only messages of that logging category are recorded
 *   record    everything, or warnings only
 * Warnings are warning and critical messages.
 */
class ZoTestMessages
{
public:
    enum Pass {
        PassOn, // every message goes on
        PassOnWarnings, // all but debug messages go on
        Swallow, // nothing goes on
    };
    enum Record {
        Everything,
        WarningsOnly,
    };
    explicit ZoTestMessages(Pass pass = PassOn, const char *category = nullptr, Record record = Everything);
    ~ZoTestMessages();
    ZoTestMessages(const ZoTestMessages &) = delete;
    ZoTestMessages &operator=(const ZoTestMessages &) = delete;

    // Every recorded message's text, in order.
    QStringList lines() const;
    // Those that start with `prefix`.
    QStringList matching(const QString &prefix) const;
    // The recorded warnings' texts, and how many there were (with add()).
    QStringList warnings() const;
    int warningCount() const;
    // How many messages were recorded.
    int count() const;
    // Warnings logged elsewhere (a child process of a sweep) counted as if logged here.
    void add(int warnings);

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    const Pass m_pass;
    const QByteArray m_category;
    const Record m_record;
    QtMessageHandler m_previous = nullptr;
    ZoTestMessages *m_outer = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
    QStringList m_warnings;
    int m_extraWarnings = 0;
};

#endif
