#include "zobuildvarnex_p.h"
#include "zobuildoutput_p.h"
#include "zomemfile_p.h"
#include "zoservice.h"
#include "zoservicelogging_p.h"
#include "zovarnexformat_p.h"
#include "zostandardpaths_p.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

using namespace ZoBuild;

namespace
{
const char CompatibilityName[] = "zovarnex5";

// Passes everything written on to the save file, and every megabyte asks the kernel to start
// writing out what came so far: the commit's flush then waits for the last part only,
// instead of for the whole file after the last byte.
class WriteBehindDevice : public QIODevice
{
public:
    explicit WriteBehindDevice(QFile *file)
        : m_file(file)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file->size(); }
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file->seek(pos); }

    // What made the first write fail; the file's own error is reset by its next seek.
    QString writeError() const { return m_writeError; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        const qint64 written = m_file->write(data, length);
        if (written != length && m_writeError.isEmpty()) {
            // The file's own text of a failed flush says nothing; the system's reason is errno.
            const int error = errno;
            m_writeError = error != 0 ? qt_error_string(error) : m_file->errorString();
        }
        if (written > 0) {
            m_sinceWriteBehind += written;
            if (m_sinceWriteBehind >= WriteBehindBytes && m_file->flush()) {
                ::sync_file_range(m_file->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
                m_sinceWriteBehind = 0;
            }
        }
        return written;
    }

private:
    static constexpr qint64 WriteBehindBytes = 1024 * 1024;
    QFile *const m_file;
    qint64 m_sinceWriteBehind = 0;
    QString m_writeError;
};
}

bool ZoBuildVarnexPrivate::openOutput(ZoBuildOutput::SaveFile &file, const QString &path)
{
    // The new file is made in the directory and renamed into place: a file at the name that
    // cannot be written (or a link) is replaced as it is, not opened.
    if (!file.open()) {
        qCWarning(ZOSERVICE_VARNEX) << "ERROR creating database" << path << ":" << file.errorString();
        return false;
    }
    logRecreating(path);
    return true;
}

void ZoBuildVarnexPrivate::logRecreating(const QString &path)
{
    qCDebug(ZOSERVICE_VARNEX).nospace() << "Recreating zovarnex file (" << path << ", version "
                                        << ZoVarnex::version() << ")";
}

bool ZoBuildVarnexPrivate::writeFile(const QString &path)
{
    ZoBuildOutput::SaveFile file(*outputDir, QFileInfo(path).fileName());
    if (!openOutput(file, path)) {
        return false;
    }

    WriteBehindDevice device(file.device());
    auto str = std::make_unique<QDataStream>(&device);
    str->setVersion(ZoVarnexFormat::StreamVersion);
    buildTimeStamp = QDateTime::currentMSecsSinceEpoch();

    const bool write = scanSources();
    phaseDone("scan");
    if (!write) {
        str.reset();
        file.cancelWriting();
        return true;
    }

    writeDatabase(*str);
    if (str->status() != QDataStream::Ok) {
        file.cancelWriting(device.writeError());
    }
    str.reset();
    return commitOutput(file, path);
}

bool ZoBuildVarnexPrivate::commitOutput(ZoBuildOutput::SaveFile &file, const QString &path)
{
    // Under sudo the new file belongs to the user whose cache it is; only that file, which this
    // builder created, is given away.
    file.giveToSudoUser();

    if (!file.commit()) {
        qCWarning(ZOSERVICE_VARNEX) << "ERROR writing database" << file.fileName() << file.errorString();
        return false;
    }
    stats.wrote = true;
    linkCompatibilityName(path);

    // Whatever this builder reads the cache with, clients may use shared memory: an opener that
    // only compares sizes would miss new contents of the same length.
    ZoMemFile::bumpGeneration(path);
    return true;
}

void ZoBuildVarnexPrivate::linkCompatibilityName(const QString &path)
{
    ZoBuildOutput::Directory cacheDir(ZoStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    const QByteArray old(CompatibilityName);
    struct stat oldStat;
    struct stat newStat;
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    if (!cacheDir.isOpen() || ::fstatat(cacheDir.fd(), old.constData(), &oldStat, AT_SYMLINK_NOFOLLOW) != 0) {
        return; // no such file: none is made
    }
    // With ZOXVARNEX naming that very file, or with the name a hard link of it already, nothing
    // is to be done.
    if (::fstatat(outputDir->fd(), name.constData(), &newStat, AT_SYMLINK_NOFOLLOW) == 0
        && oldStat.st_dev == newStat.st_dev && oldStat.st_ino == newStat.st_ino) {
        return;
    }
    ZoBuildOutput::replaceWithLink(*outputDir, QFileInfo(path).fileName(), cacheDir, QString::fromLatin1(old));
}

ZoVarnexFormat::FactoryTable ZoBuildVarnexPrivate::factoryTable() const
{
    ZoVarnexFormat::FactoryTable table;
    for (ZoVarnexFactory *factory : factories) {
        table.append({qint32(factory->factoryTypeId()), qint32(factory->offset())});
    }
    return table;
}

void ZoBuildVarnexPrivate::writeDatabase(QDataStream &str)
{
    ZoVarnexFormat::Header header;
    header.version = ZoVarnex::version();
    header.factories = factoryTable(); // offsets still 0: written again below
    header.dataDirectories = dataDirectoriesText();
    header.buildTime = buildTimeStamp;
    header.language = QLocale().bcp47Name();
    header.updateSignature = ZoBuildVarnex::calcResourceHash(ServicesSubdir, UpdateFileName);
    header.resourceDirStamps = resourceDirStamps;
    header.resourceSubdirectories = resourceSubdirectories;
    header.extraFileStamps = extraFileStamps;
    ZoVarnexFormat::writeHeader(str, header);

    if (serviceFactory) {
        serviceFactory->finishServices();
    }
    phaseDone("offers");

    qCDebug(ZOSERVICE_VARNEX) << "Saving";
    for (ZoVarnexFactory *factory : factories) {
        factory->save(str);
        if (str.status() != QDataStream::Ok) {
            // The caller cancels the file; a partial header must not look like a finished one.
            return;
        }
    }

    phaseDone("save");
    const ZoService::List services = serviceFactory ? serviceFactory->builtServices() : ZoService::List();
    stats.services = services.size();
    stats.applications = int(std::count_if(services.cbegin(), services.cend(),
                                           [](const ZoServicePtr &service) { return service->isApplication(); }));
    stats.menuGroups = groupFactory ? groupFactory->groupCount() : 0;
    stats.mimeTypes = mimeTypeFactory ? mimeTypeFactory->allEntries().size() : 0;

    ZoVarnexFormat::rewriteFactoryTable(str, ZoVarnex::version(), factoryTable());
}
