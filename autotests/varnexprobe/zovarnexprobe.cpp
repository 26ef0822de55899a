#include "zovarnex.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

// zovarnexprobe path          prints ZoVarnex::absoluteFilePath()
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.value(1) == QLatin1String("path")) {
        out << ZoVarnex::absoluteFilePath() << '\n';
        return 0;
    }
    fprintf(stderr, "usage: zovarnexprobe path\n");
    return 2;
}
