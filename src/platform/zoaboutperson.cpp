/*
 * Keeps the name, task and contact details of one person in a reference-counted private object:
 * the constructor fills a fresh one, copies share it, the getters read from it, and fromJson goes
 * through the same constructor.
 */
#include "zoaboutperson.h"
#include "zopluginmetadata.h"

class ZoAboutPersonPrivate : public QSharedData
{
public:
    QString name;
    QString task;
    QString emailAddress;
    QString webAddress;
};

ZoAboutPerson::ZoAboutPerson(const QString &name, const QString &task, const QString &emailAddress,
                             const QString &webAddress)
    : d(new ZoAboutPersonPrivate)
{
    d->name = name;
    d->task = task;
    d->emailAddress = emailAddress;
    d->webAddress = webAddress;
}

// Defaulted here and not in the header, because copying or destroying the shared pointer needs the
// complete private class.
ZoAboutPerson::ZoAboutPerson(const ZoAboutPerson &other) = default;
ZoAboutPerson &ZoAboutPerson::operator=(const ZoAboutPerson &other) = default;
ZoAboutPerson::~ZoAboutPerson() = default;

ZoAboutPerson ZoAboutPerson::fromJson(const QJsonObject &person)
{
    // QJsonValue::toString turns a missing or non-string Email or Website into an empty string, so
    // incomplete metadata still gives a person.
    return ZoAboutPerson(ZoPluginMetaData::readTranslatedString(person, QStringLiteral("Name")),
                         ZoPluginMetaData::readTranslatedString(person, QStringLiteral("Task")),
                         person.value(QLatin1String("Email")).toString(),
                         person.value(QLatin1String("Website")).toString());
}

QString ZoAboutPerson::name() const
{
    return d->name;
}

QString ZoAboutPerson::task() const
{
    return d->task;
}

QString ZoAboutPerson::emailAddress() const
{
    return d->emailAddress;
}

QString ZoAboutPerson::webAddress() const
{
    return d->webAddress;
}
