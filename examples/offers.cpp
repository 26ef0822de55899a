// The services that offer a service type and satisfy a constraint, best first.
//   offers SERVICETYPE [CONSTRAINT]     for instance: offers Application "'Editor' ~ Name"
#include <ZoService/zoservicetypetrader.h>
#include <zoservice.h>

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3) {
        QTextStream(stderr) << "usage: offers SERVICETYPE [CONSTRAINT]\n";
        return 2;
    }
    const QString constraint = args.value(2);
    if (!ZoServiceTypeTrader::isValidConstraint(constraint)) {
        QTextStream(stderr) << "the constraint does not parse\n";
        return 1;
    }
    QTextStream out(stdout);
    const QList<ZoService::Ptr> services = ZoServiceTypeTrader::self()->query(args.at(1), constraint);
    for (const ZoService::Ptr &service : services) {
        out << service->storageId() << "\t" << service->name() << "\n";
    }
    return 0;
}
