// Building plugin metadata from a desktop file: the old way of describing plugins.
#include "zodesktopfile.h"
#include "zopluginmetadata.h"
#include "zoservicelogging_p.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QStandardPaths>

namespace
{
// The conversions that convertValue() offers. String is what a key gets when nothing declares
// another type for it.
enum class ValueType { String, StringList, Bool, Int, Double };

// Keys whose values are lists in every plugin desktop file, whatever the service types say.
const QStringList &knownListKeys()
{
    static const QStringList keys{
        QStringLiteral("ServiceTypes"),     QStringLiteral("X-ZOX-ServiceTypes"),
        QStringLiteral("MimeType"),         QStringLiteral("X-ZOX-PluginInfo-Depends"),
        QStringLiteral("X-ZOX-FormFactors"), QStringLiteral("FormFactors"),
        QStringLiteral("Actions"),          QStringLiteral("Categories"),
        QStringLiteral("OnlyShowIn"),       QStringLiteral("NotShowIn"),
        QStringLiteral("Keywords"),
    };
    return keys;
}

// Keys converted to booleans even when a definition file declares another type for them.
const QStringList &knownBoolKeys()
{
    static const QStringList keys{QStringLiteral("Hidden"), QStringLiteral("NoDisplay"), QStringLiteral("Terminal"),
                                  QStringLiteral("X-ZOX-PluginInfo-EnabledByDefault")};
    return keys;
}

ValueType typeFromName(const QString &name)
{
    if (name == QLatin1String("QStringList") || name == QLatin1String("StringList")) {
        return ValueType::StringList;
    }
    if (name == QLatin1String("bool")) {
        return ValueType::Bool;
    }
    // The integer names share one type because convertValue() parses them all as signed 64-bit
    // numbers.
    if (name == QLatin1String("int") || name == QLatin1String("uint") || name == QLatin1String("qlonglong")) {
        return ValueType::Int;
    }
    if (name == QLatin1String("double")) {
        return ValueType::Double;
    }
    // An unknown or empty type name falls back to text, which keeps the value unchanged.
    return ValueType::String;
}

// The declared property types of the service-type definition files ("PropertyDef::NAME"
// groups with a "Type" key). A file that cannot be found only loses its declarations.
QHash<QString, ValueType> declaredTypes(const QStringList &serviceTypeFiles)
{
    static const QString prefix = QStringLiteral("PropertyDef::");
    QHash<QString, ValueType> types;
    for (const QString &name : serviceTypeFiles) {
        const QString path = QDir::isAbsolutePath(name)
            ? name
            : ZoStandardPaths::locate(QStandardPaths::GenericDataLocation, QLatin1String("zoservicetypes5/") + name);
        if (path.isEmpty() || !QFileInfo(path).isFile()) {
            qCWarning(ZOSERVICE_SERVICES) << "Service type definition" << name << "not found";
            continue;
        }
        const ZoDesktopFile definition(path);
        const QStringList groups = definition.groupList();
        for (const QString &group : groups) {
            if (group.startsWith(prefix)) {
                types.insert(group.mid(prefix.size()),
                             typeFromName(definition.group(group).readEntryUntranslated(QStringLiteral("Type"))));
            }
        }
    }
    return types;
}

// Old plugin files separate list elements by "," or by ";"; a backslash makes the next
// character literal. Elements are trimmed and empty ones dropped.
QStringList splitList(const QString &text)
{
    // For example "a\,b; c,," gives "a,b" and "c": the escaped comma stays in the first element,
    // the semicolon ends it, and the empty pieces after "c" are dropped.
    QStringList list;
    QString current;
    auto flush = [&]() {
        // Trimming happens after the escapes are resolved, so even an escaped space at either end
        // of an element is lost.
        const QString trimmed = current.trimmed();
        if (!trimmed.isEmpty()) {
            list.append(trimmed);
        }
        current.clear();
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A backslash at the very end has nothing to escape and is kept as an ordinary character.
        if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += text.at(++i);
        } else if (c == QLatin1Char(',') || c == QLatin1Char(';')) {
            flush();
        } else {
            current += c;
        }
    }
    // The last element has no separator after it, so it must be flushed here or it would be lost.
    flush();
    return list;
}

// Turns the text of an entry into a JSON value of the given type. Numbers that do not parse stay
// as the original text, so a wrong declaration does not lose the value, while a boolean has no
// such fallback: text outside the four accepted words becomes false.
QJsonValue convertValue(const QString &text, ValueType type)
{
    switch (type) {
    case ValueType::StringList:
        return QJsonArray::fromStringList(splitList(text));
    case ValueType::Bool: {
        const QString t = text.trimmed().toLower();
        return t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes")
            || t == QLatin1String("on");
    }
    case ValueType::Int: {
        bool ok = false;
        const qlonglong n = text.trimmed().toLongLong(&ok);
        // Stored as a double, which is exact for whole numbers up to 2^53; larger ones may be
        // rounded.
        return ok ? QJsonValue(double(n)) : QJsonValue(text);
    }
    case ValueType::Double: {
        bool ok = false;
        const double n = text.trimmed().toDouble(&ok);
        return ok ? QJsonValue(n) : QJsonValue(text);
    }
    case ValueType::String:
        break;
    }
    return text;
}

// Copies key and its localized variants ("key[de]") from the group's entries into target,
// under newKey.
void copyTranslated(const QMap<QString, QString> &entries, const ZoConfigGroup &group, const QString &key,
                    const QString &newKey, QJsonObject &target)
{
    if (group.hasKey(key)) {
        target.insert(newKey, group.readEntryUntranslated(key));
    }
    // The bracket belongs to the prefix, so that copying "Name" does not also pick up a key such
    // as "NameExtra[de]".
    const QString localizedPrefix = key + QLatin1Char('[');
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it.key().startsWith(localizedPrefix) && it.key().endsWith(QLatin1Char(']'))) {
            // The part from the bracket on is carried over: with key "Comment" and newKey
            // "Description", "Comment[de]" becomes "Description[de]", the form that
            // readTranslatedValue() looks for.
            target.insert(newKey + it.key().mid(key.size()), it.value());
        }
    }
}

// Keeps the order of a and appends what is new in b. Duplicates already inside a are not removed.
QStringList unite(const QStringList &a, const QStringList &b)
{
    QStringList result = a;
    for (const QString &s : b) {
        if (!result.contains(s)) {
            result.append(s);
        }
    }
    return result;
}
}

ZoPluginMetaData ZoPluginMetaData::fromDesktopFile(const QString &file, const QStringList &serviceTypeFiles)
{
    // Made absolute because this path becomes metaDataFileName(), which should not depend on a
    // later change of the current directory.
    const QString path = QFileInfo(file).absoluteFilePath();
    if (!QFileInfo(path).isFile()) {
        qCDebug(ZOSERVICE_SERVICES) << "No plugin desktop file" << file;
        return ZoPluginMetaData();
    }
    const ZoDesktopFile desktopFile(path);
    const ZoConfigGroup group = desktopFile.desktopGroup();
    if (!group.exists()) {
        qCWarning(ZOSERVICE_SERVICES) << "Plugin desktop file" << path << "has no desktop group";
        return ZoPluginMetaData();
    }

    const QHash<QString, ValueType> types = declaredTypes(serviceTypeFiles);
    const QMap<QString, QString> entries = group.entryMap();
    const QStringList keys = group.keyList();

    // The group's own keys stay at the top level, typed, so that generic property lookups
    // find them; localized variants are kept as text.
    QJsonObject json;
    for (const QString &key : keys) {
        // Localized keys skip the type lookup, so even a variant of a list key such as
        // "Keywords[de]" stays one string.
        if (key.contains(QLatin1Char('['))) {
            json.insert(key, entries.value(key));
            continue;
        }
        // The declared type is only a starting point: the built-in list keys override it, then the
        // built-in boolean keys, and a key found in none of them stays text.
        ValueType type = types.value(key, ValueType::String);
        if (knownListKeys().contains(key)) {
            type = ValueType::StringList;
        } else if (knownBoolKeys().contains(key)) {
            type = ValueType::Bool;
        }
        json.insert(key, convertValue(group.readEntryUntranslated(key), type));
    }

    auto text = [&group](const char *key) { return group.readEntryUntranslated(key); };
    // Uses splitList() and not readStringList(), since these entries may also be separated by
    // semicolons and contain escapes.
    auto list = [&group](const char *key) { return splitList(group.readEntryUntranslated(key)); };

    QJsonObject plugin;
    copyTranslated(entries, group, QStringLiteral("Name"), QStringLiteral("Name"), plugin);
    copyTranslated(entries, group, QStringLiteral("Comment"), QStringLiteral("Description"), plugin);
    // Empty text is left out, so the key is absent from the plugin object. The lists and
    // "EnabledByDefault" below are inserted even when they are empty or false.
    const auto setText = [&plugin](const char *key, const QString &value) {
        if (!value.isEmpty()) {
            plugin.insert(QLatin1String(key), value);
        }
    };
    setText("Icon", text("Icon"));
    setText("Id", text("X-ZOX-PluginInfo-Name"));
    setText("Category", text("X-ZOX-PluginInfo-Category"));
    setText("License", text("X-ZOX-PluginInfo-License"));
    setText("Version", text("X-ZOX-PluginInfo-Version"));
    setText("Website", text("X-ZOX-PluginInfo-Website"));
    const QString author = text("X-ZOX-PluginInfo-Author");
    const QString email = text("X-ZOX-PluginInfo-Email");
    // Either entry is enough to make a person, and the other field is then an empty string. The
    // author text is not split, so "A, B" becomes one person with that name.
    if (!author.isEmpty() || !email.isEmpty()) {
        plugin.insert(QLatin1String("Authors"),
                      QJsonArray{QJsonObject{{QStringLiteral("Name"), author}, {QStringLiteral("Email"), email}}});
    }
    plugin.insert(QLatin1String("EnabledByDefault"),
                  convertValue(text("X-ZOX-PluginInfo-EnabledByDefault"), ValueType::Bool));
    // Both spellings of the key are read and the prefixed one comes first: "A,B" there and "B;C"
    // in the plain key give A, B, C.
    plugin.insert(QLatin1String("ServiceTypes"),
                  QJsonArray::fromStringList(unite(list("X-ZOX-ServiceTypes"), list("ServiceTypes"))));
    plugin.insert(QLatin1String("MimeTypes"), QJsonArray::fromStringList(list("MimeType")));
    plugin.insert(QLatin1String("FormFactors"),
                  QJsonArray::fromStringList(unite(list("X-ZOX-FormFactors"), list("FormFactors"))));
    plugin.insert(QLatin1String("Dependencies"), QJsonArray::fromStringList(list("X-ZOX-PluginInfo-Depends")));
    // Inserted after the loop above, so it replaces an entry of the desktop group that happens to
    // have the same name.
    json.insert(QLatin1String("ZoPlugin"), plugin);

    // The library is what gets loaded; a plugin without one is still described by its file.
    return ZoPluginMetaData(json, text("X-ZOX-Library"), path);
}
