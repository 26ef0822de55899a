#include "zovarnextestcache.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

// zovarnexprobe path          prints ZoVarnex::absoluteFilePath()
// zovarnexprobe read          reads every entry of the cache at ZOXVARNEX and prints their count
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.value(1) == QLatin1String("path")) {
        out << ZoVarnex::absoluteFilePath() << '\n';
        return 0;
    }
    if (args.value(1) == QLatin1String("read")) {
        ZoVarnex *varnex = ZoVarnex::self();
        int count = 0;
        for (const TestFactorySpec &spec : defaultTestCacheSpec().factories) {
            auto *factory = new TestFactory(spec.id, spec.type, varnex);
            count += factory->allEntries().size();
            for (const QString &name : spec.names) {
                count += factory->findByName(name) ? 1 : 0;
            }
        }
        out << count << '\n';
        return 0;
    }
    fprintf(stderr, "usage: zovarnexprobe path|read\n");
    return 2;
}
