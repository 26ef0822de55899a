#ifndef ZOABOUTPERSON_H
#define ZOABOUTPERSON_H

#include "zoservice_export.h"

#include <QJsonObject>
#include <QSharedDataPointer>
#include <QString>

class ZoAboutPersonPrivate;

/*
 * An author, contributor or translator of a plugin or program.
 */
class ZOSERVICE_EXPORT ZoAboutPerson
{
public:
    explicit ZoAboutPerson(const QString &name = QString(), const QString &task = QString(),
                           const QString &emailAddress = QString(), const QString &webAddress = QString());
    ZoAboutPerson(const ZoAboutPerson &other);
    ZoAboutPerson &operator=(const ZoAboutPerson &other);
    ~ZoAboutPerson();

    // From plugin metadata: "Name" and "Task" (translated, see
    // ZoPluginMetaData::readTranslatedString), "Email", "Website".
    static ZoAboutPerson fromJson(const QJsonObject &person);

    QString name() const;
    QString task() const;
    QString emailAddress() const;
    QString webAddress() const;

private:
    QSharedDataPointer<ZoAboutPersonPrivate> d;
};

#endif
