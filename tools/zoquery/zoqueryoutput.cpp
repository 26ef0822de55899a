#include "zoqueryoutput.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>

#include <cstdio>

namespace
{
constexpr int MaxQuotedLength = 200;
}

QString ZoQueryOutput::shortened(const QString &text)
{
    if (text.size() <= MaxQuotedLength) {
        return text;
    }
    return text.left(MaxQuotedLength) + QStringLiteral("... (%1 characters)").arg(text.size());
}

int ZoQueryOutput::fail(const QString &message, int status)
{
    std::fprintf(stderr, "zoquery: %s\n", qPrintable(message));
    return status;
}

QByteArray ZoQueryOutput::json(const QJsonValue &value)
{
    if (value.isArray()) {
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
    }
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
}

QMimeType ZoQueryOutput::mimeTypeOfFile(const QString &path)
{
    const QMimeDatabase db;
    const QFileInfo info(path);
    if (info.isDir()) {
        return db.mimeTypeForName(QStringLiteral("inode/directory"));
    }
    return db.mimeTypeForFile(info, QMimeDatabase::MatchDefault);
}

bool ZoQueryOutput::isOption(const QString &arg, const QString &name)
{
    return arg == name || arg.startsWith(name + QLatin1Char('='));
}

bool ZoQueryOutput::optionValue(const QStringList &args, int &i, const QString &name, QString &value)
{
    const QString &arg = args.at(i);
    if (arg == name) {
        if (i + 1 >= args.size()) {
            return false;
        }
        value = args.at(++i);
        return true;
    }
    value = arg.mid(name.size() + 1);
    return true;
}
