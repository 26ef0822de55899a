// The launcher tests' stand-in for real programs (autotests/launchstub): each start leaves a
// record of what the program was given.
#ifndef TST_ZOLAUNCHSTUB_H
#define TST_ZOLAUNCHSTUB_H

#include "zotestenvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTest>

#include <algorithm>

namespace ZoLaunchStub
{
struct Record {
    qint64 pid = 0;
    QString name;
    QStringList argv;
    QString cwd;
    QMap<QString, QString> env;
};

/*
 * In a test tree: root/bin, the only directory on PATH, holds the stub under every name the
 * test installs; root/stub-out receives the records.
 */
class Tree
{
public:
    explicit Tree(ZoTestEnvironment &env)
        : m_env(env)
        , m_bin(env.root() + QStringLiteral("/bin"))
        , m_out(env.root() + QStringLiteral("/stub-out"))
    {
        QDir().mkpath(m_bin);
        QDir().mkpath(m_out);
        env.setEnv("PATH", QFile::encodeName(m_bin));
        env.setEnv("ZO_LAUNCHSTUB_DIR", QFile::encodeName(m_out));
    }

    QString binDir() const { return m_bin; }

    // The stub as bin/NAME; returns its path.
    QString install(const QString &name) const
    {
        const QString path = m_bin + QLatin1Char('/') + name;
        QFile::link(ZoTestEnvironment::binaryPath(QStringLiteral("zolaunchstub")), path);
        return path;
    }

    // The records of `count` starts, ordered by their argument vectors (processes started
    // together finish in any order); fewer when they do not all arrive within the time.
    QList<Record> wait(int count, int timeoutMs = 20000) const
    {
        QDir dir(m_out);
        for (int waited = 0; dir.entryList({QStringLiteral("*.json")}, QDir::Files).size() < count && waited < timeoutMs;
             waited += 10) {
            QTest::qWait(10);
        }
        QList<Record> records;
        const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files);
        for (const QString &file : files) {
            QFile f(dir.filePath(file));
            if (!f.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
            Record r;
            r.pid = qint64(o.value(QStringLiteral("pid")).toDouble());
            r.name = o.value(QStringLiteral("name")).toString();
            for (const QJsonValue &v : o.value(QStringLiteral("argv")).toArray()) {
                r.argv.append(v.toString());
            }
            r.cwd = o.value(QStringLiteral("cwd")).toString();
            const QJsonObject env = o.value(QStringLiteral("env")).toObject();
            for (auto it = env.begin(); it != env.end(); ++it) {
                r.env.insert(it.key(), it.value().toString());
            }
            records.append(r);
        }
        std::sort(records.begin(), records.end(), [](const Record &a, const Record &b) {
            return a.argv.join(QChar(0)) < b.argv.join(QChar(0));
        });
        return records;
    }

    // The argument vectors of `count` starts, ordered.
    QList<QStringList> argvs(int count) const
    {
        QList<QStringList> result;
        const QList<Record> records = wait(count);
        for (const Record &r : records) {
            result.append(r.argv);
        }
        return result;
    }

    // Forgets the records so far.
    void clear() const
    {
        QDir dir(m_out);
        const QStringList files = dir.entryList(QDir::Files);
        for (const QString &file : files) {
            dir.remove(file);
        }
    }

private:
    ZoTestEnvironment &m_env;
    QString m_bin;
    QString m_out;
};
}

#endif
