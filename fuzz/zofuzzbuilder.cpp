// The builder over damaged sources: the input is the user's mimeapps.list, and after its first
// zero byte (when there is one) the user's root menu file. A full build of the fixture tree must
// succeed whatever they hold, and the cache it writes must read back without a corruption report.
#include "zofuzztarget.h"

#include "zoapplicationtrader.h"
#include "zobuildvarnex.h"
#include "zomimetypetrader.h"
#include "zoservicegroup.h"
#include "zotestenvironment.h"
#include "zovarnex.h"

#include <QFile>

namespace
{
class BuilderTarget : public ZoFuzzTarget
{
public:
    bool setUp(ZoTestEnvironment &env) override
    {
        m_cachePath = env.cacheFile();
        m_mimeAppsPath = env.configHome() + QStringLiteral("/mimeapps.list");
        m_menuPath = env.configHome() + QStringLiteral("/menus/applications.menu");
        return zoFuzzUseSmallMimeDatabase(env) && env.copyFixture(QStringLiteral("menu-realistic"), QString())
            && env.copyFixture(QStringLiteral("build-offers"), QString());
    }

    void run(const QByteArray &input) override
    {
        const int split = input.indexOf('\0');
        if (!zoFuzzWriteFile(m_mimeAppsPath, split < 0 ? input : input.left(split))) {
            zoFuzzFail("cannot write the input file", m_mimeAppsPath);
        }
        if (split < 0) {
            QFile::remove(m_menuPath);
        } else if (!zoFuzzWriteFile(m_menuPath, input.mid(split + 1))) {
            zoFuzzFail("cannot write the input file", m_menuPath);
        }
        // Every run builds from nothing, so that an input gives the same build wherever it runs.
        ZoVarnex::clearCaches();
        QFile::remove(m_cachePath);
        {
            ZoBuildVarnex builder;
            if (!builder.recreate(false)) {
                zoFuzzFail("a damaged association or menu file failed the build");
            }
        }
        ZoFuzzCorruptionGuard guard;
        ZoVarnex::clearCaches();
        ZoMimeTypeTrader *trader = ZoMimeTypeTrader::self();
        for (const char *mimeType : {"text/plain", "text/x-csrc", "application/pdf", "x-scheme-handler/mailto"}) {
            const QString name = QLatin1String(mimeType);
            for (const ZoServicePtr &service : trader->query(name)) {
                zoFuzzTouchService(service);
            }
            ZoApplicationTrader::preferredService(name);
        }
        zoFuzzWalkGroup(ZoServiceGroup::root(), 8);
        ZoVarnex::clearCaches();
    }

private:
    QString m_cachePath;
    QString m_mimeAppsPath;
    QString m_menuPath;
};
}

std::unique_ptr<ZoFuzzTarget> zoCreateBuilderTarget()
{
    return std::make_unique<BuilderTarget>();
}
