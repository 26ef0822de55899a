// Which application opens a file: its MIME type, then the user's preferred application for it.
//   preferred-application FILE
#include <ZoService/zoapplicationtrader.h>
#include <zoservice.h>

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QTextStream>

// Prints the MIME type of the one file named on the command line with its preferred application,
// and tells the outcomes apart by exit code: 0 when there is one, 1 when there is none, 2 for
// wrong usage.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    // The list starts with the program name, so one file gives a size of 2.
    if (app.arguments().size() != 2) {
        QTextStream(stderr) << "usage: preferred-application FILE\n";
        return 2;
    }
    const QString file = app.arguments().at(1);
    const QString mimeType = QMimeDatabase().mimeTypeForFile(file).name();
    const ZoService::Ptr service = ZoApplicationTrader::preferredService(mimeType);
    if (!service) {
        out << file << " (" << mimeType << "): no application\n";
        return 1;
    }
    out << file << " (" << mimeType << "): " << service->name() << " [" << service->storageId() << "] runs "
        << service->exec() << "\n";
    return 0;
}
