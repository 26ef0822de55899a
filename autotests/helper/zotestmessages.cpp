/*
 * Keeps the live recorders as a stack linked through m_outer, with s_current at the top and one
 * static handler for them all. Instances must be destroyed in reverse order of construction,
 * because each destructor puts back the handler and the top it found. s_installMutex guards the
 * stack top, and each instance's m_mutex its own lists.
 */
#include "zotestmessages.h"

#include <QMutexLocker>

namespace
{
QMutex s_installMutex;
ZoTestMessages *s_current = nullptr;
}

ZoTestMessages::ZoTestMessages(Pass pass, const char *category, Record record)
    : m_pass(pass)
    , m_category(category)
    , m_record(record)
{
    QMutexLocker locker(&s_installMutex);
    m_outer = s_current;
    s_current = this;
    m_previous = qInstallMessageHandler(&ZoTestMessages::handler);
}

ZoTestMessages::~ZoTestMessages()
{
    QMutexLocker locker(&s_installMutex);
    qInstallMessageHandler(m_previous);
    s_current = m_outer;
}

void ZoTestMessages::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    ZoTestMessages *current = nullptr;
    {
        // The lock covers just this read. Held during the calls below, it would deadlock with a
        // previous handler that creates or destroys a recorder, since QMutex is not recursive.
        QMutexLocker locker(&s_installMutex);
        current = s_current;
    }
    // Each instance records, then hands on to what it replaced: an outer instance directly (its
    // handler is this function, which would find the inner one again), or another handler.
    while (current) {
        const bool ofCategory = current->m_category.isEmpty()
            || (context.category && qstrcmp(context.category, current->m_category.constData()) == 0);
        const bool warning = type == QtWarningMsg || type == QtCriticalMsg;
        if (ofCategory && (warning || current->m_record == Everything)) {
            QMutexLocker locker(&current->m_mutex);
            current->m_lines.append(message);
            if (warning) {
                current->m_warnings.append(message);
            }
        }
        // The category and record filters do not matter here: a message that was not recorded is
        // still swallowed or passed on. What an inner instance swallows, outer ones never see.
        const bool passOn = current->m_pass == PassOn || (current->m_pass == PassOnWarnings && type != QtDebugMsg);
        if (!passOn) {
            return;
        }
        if (current->m_previous != &ZoTestMessages::handler) {
            if (current->m_previous) {
                current->m_previous(type, context, message);
            }
            return;
        }
        current = current->m_outer;
    }
}

QStringList ZoTestMessages::lines() const
{
    QMutexLocker locker(&m_mutex);
    return m_lines;
}

QStringList ZoTestMessages::matching(const QString &prefix) const
{
    QStringList result;
    // lines() locks and returns a copy, so this method must not hold m_mutex itself.
    for (const QString &line : lines()) {
        if (line.startsWith(prefix)) {
            result.append(line);
        }
    }
    return result;
}

QStringList ZoTestMessages::warnings() const
{
    QMutexLocker locker(&m_mutex);
    return m_warnings;
}

int ZoTestMessages::warningCount() const
{
    QMutexLocker locker(&m_mutex);
    // With three recorded warnings, add(2) makes this 5, while warnings() still returns three
    // texts.
    return m_warnings.size() + m_extraWarnings;
}

int ZoTestMessages::count() const
{
    QMutexLocker locker(&m_mutex);
    return m_lines.size();
}

void ZoTestMessages::add(int warnings)
{
    QMutexLocker locker(&m_mutex);
    m_extraWarnings += warnings;
}
