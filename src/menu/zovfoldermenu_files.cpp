/*
 * Reads the root menu file into a DOM document and expands it in place until it holds the content
 * of the merged files as well. The walk goes through each menu's children in order, replaces
 * default-directory and merge elements by what they stand for, visits the replacements in turn,
 * and folds duplicates so that the later one prevails. currentFile describes the file being read
 * and fileStack the ones it interrupted, so each enter call needs its leaveMenuFile(). Elements
 * outlive that state, which is why base directory, file path and merge chain are written on them
 * as attributes right after parsing. Limits on size, depth and number apply along the way, and
 * what exceeds them is left out with a warning.
 */
#include "zovfoldermenuengine_p.h"
#include "zodirwalk_p.h"

// ------------------------------------------------------------------------------------------------
// Building: menu files
// ------------------------------------------------------------------------------------------------

void VFolderMenuPrivate::enterMenuFile(const QString &fileName, const QString &baseDir, const QStringList &chain)
{
    // Pushed before anything can fail, so the caller must call leaveMenuFile() even when no file
    // was found.
    fileStack.append(currentFile);

    // An empty base directory leaves the one already in currentFile, as for the root file and the
    // files of a merged directory.
    if (!baseDir.isEmpty()) {
        if (QDir::isRelativePath(baseDir)) {
            currentFile.baseDir = baseDir;
        } else {
            // An absolute base inside a "menus" directory is made relative to it, so that lookups
            // go through the whole configuration search path again. With "/etc/xdg/menus", the
            // base "/etc/xdg/menus/sub/" becomes "sub/" and the directory itself becomes empty. A
            // base outside all of them stays absolute.
            const QString canonical = QDir(baseDir).canonicalPath();
            QString relative = baseDir;
            if (!canonical.isEmpty()) {
                for (const QString &menus : menusDirectories()) {
                    const QString menusCanonical = QDir(menus).canonicalPath();
                    if (canonical == menusCanonical) {
                        relative.clear();
                        break;
                    }
                    // The added "/" keeps "/etc/xdg/menus-extra" from counting as a part of
                    // "/etc/xdg/menus".
                    if (canonical.startsWith(menusCanonical + QLatin1Char('/'))) {
                        // Kept ending in "/", like every baseDir.
                        relative = canonical.mid(menusCanonical.size() + 1) + QLatin1Char('/');
                        break;
                    }
                }
            }
            currentFile.baseDir = relative;
        }
    }

    QString fullName = fileName;
    if (QDir::isAbsolutePath(fileName)) {
        // Recorded before the lookup, so the directory is watched even when the file does not
        // exist yet.
        registerFile(fileName);
    } else {
        fullName.prepend(currentFile.baseDir);
    }

    // Takes fileName and not fullName, because findMenuFile() puts currentFile.baseDir in front
    // itself. It must run before that field is changed below to the directory of the new file.
    currentFile.path = findMenuFile(fileName);
    refuseLoopsAndDepth(chain);
    // Also reached when the file exists but was refused just above; an empty path is how callers
    // learn that there is nothing to read.
    if (currentFile.path.isEmpty()) {
        currentFile.baseDir.clear();
        currentFile.baseName.clear();
        qCDebug(ZOSERVICE_VARNEX) << "Menu" << fileName << "not found.";
        return;
    }
    qCDebug(ZOSERVICE_VARNEX) << "Found menu file" << currentFile.path;

    const int slash = fullName.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
        // "sub/a.menu" gives the base directory "sub/", against which the names inside that file
        // are then resolved.
        currentFile.baseDir = fullName.left(slash + 1);
        currentFile.baseName = withoutMenuSuffix(fullName.mid(slash + 1));
    } else {
        currentFile.baseDir.clear();
        currentFile.baseName = withoutMenuSuffix(fullName);
    }
}

void VFolderMenuPrivate::enterParentMenuFile(const QString &basePath, const QString &baseDir, const QStringList &chain)
{
    fileStack.append(currentFile);
    currentFile.baseDir = baseDir;
    const QString component = QFileInfo(basePath).fileName();
    currentFile.baseName = withoutMenuSuffix(component);

    QStringList found = ZoStandardPaths::locateAll(QStandardPaths::GenericConfigLocation,
                                                   QLatin1String("menus/") + QDir::cleanPath(baseDir + component),
                                                   QStandardPaths::LocateFile);
    const QString baseCanonical = canonicalOrSelf(basePath);
    // The hits come in search path order, so those ahead of the merging file are dropped until it
    // stands first. With hits "/u/menus/a.menu" and "/etc/xdg/menus/a.menu", the first one's
    // parent is the second, and the second has none. If the merging file is not among the hits,
    // the list runs empty and there is no parent either. Canonical paths are compared too, as a
    // link may give the same file another name.
    while (!found.isEmpty() && found.constFirst() != basePath && canonicalOrSelf(found.constFirst()) != baseCanonical) {
        found.removeFirst();
    }
    // The same file one level further down the configuration search path.
    currentFile.path = found.size() > 1 ? found.at(1) : QString();
    refuseLoopsAndDepth(chain);
}

// The chain holds the canonical paths of the files that led to this merge. Only that line of
// descent is tested, so one file may still be merged at two separate places. Refusal means
// clearing the path, and the base directory is left to the caller. Both the chain and the stack of
// open files are held to the limit.
void VFolderMenuPrivate::refuseLoopsAndDepth(const QStringList &chain)
{
    if (currentFile.path.isEmpty()) {
        return;
    }
    if (chain.contains(canonicalOrSelf(currentFile.path))) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << currentFile.path
                                    << "merges itself, directly or through other files; not merged again";
        currentFile.path.clear();
    } else if (chain.size() >= MaxMergeChain || fileStack.size() > MaxMergeChain) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << currentFile.path << "is merged through more than" << MaxMergeChain
                                    << "files; not merged";
        currentFile.path.clear();
    }
}

void VFolderMenuPrivate::leaveMenuFile()
{
    if (!fileStack.isEmpty()) {
        currentFile = fileStack.takeLast();
    }
}

// Each failure gives a null document, whose document element is null as well, so callers need just
// that one test.
QDomDocument VFolderMenuPrivate::readMenuDocument(const QStringList &chain)
{
    const QString path = currentFile.path;
    QByteArray data;
    if (path.isEmpty()) {
        return QDomDocument();
    }
    if (!readMenuBytes(path, &data)) {
        return QDomDocument();
    }
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    // Namespace processing is off, so tagName() gives the tags as written in the file.
    if (!document.setContent(data, false, &message, &line, &column)) {
        qCWarning(ZOSERVICE_VARNEX) << "Parse error in " << path << ", line " << line << ", col " << column << ": "
                                    << message;
        return QDomDocument();
    }
    // Has to happen while currentFile still describes this file. The file adds itself to the
    // chain: when A merges B, the merge elements of B carry A and B, separated by a newline, and
    // mergeFile() and mergeDir() split the text again.
    annotateDocument(document, path, (QStringList(chain) << canonicalOrSelf(path)).join(QLatin1Char('\n')));
    return document;
}

// The bytes of a menu file, when they are worth parsing; false (with a warning for anything but
// an empty file) otherwise.
bool VFolderMenuPrivate::readMenuBytes(const QString &path, QByteArray *data)
{
    // Opening a FIFO or a device would block or never end; only regular files are menus.
    if (!QFileInfo(path).isFile()) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "is not a regular file; ignored";
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(ZOSERVICE_VARNEX) << "Could not open " << path;
        return false;
    }
    const qint64 size = file.size();
    if (size == 0) {
        return false;
    }
    if (size > MaxMenuFileSize) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "is" << size << "bytes, more than the" << MaxMenuFileSize
                                    << "a menu file may have; ignored";
        return false;
    }
    // The budget is shared by the root and all merged files of a build. It is tested before
    // reading, so a file that would exceed it adds nothing, and a smaller one later may still fit.
    if (bytesRead + size > MaxMenuBytesPerBuild) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "ignored: the menu files of this build exceed"
                                    << MaxMenuBytesPerBuild << "bytes";
        return false;
    }
    *data = file.read(MaxMenuFileSize);
    // Counts the bytes actually read, since the file can change after its size was taken; the read
    // itself is capped as well. A file refused below for its depth has already been counted.
    bytesRead += data->size();
    // Measured on the raw bytes, before QDomDocument builds a tree from them.
    if (elementDepth(*data, MaxElementDepth) > MaxElementDepth) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "nests elements deeper than" << MaxElementDepth
                                    << "levels; ignored";
        return false;
    }
    return true;
}

// Marks the elements whose meaning depends on the file they came from, so that it survives
// splicing into another document.
void VFolderMenuPrivate::annotateDocument(QDomDocument &document, const QString &path, const QString &chainText) const
{
    // QDomElement is a handle, so setting attributes on the by-value parameter changes the
    // document itself.
    auto annotate = [this, &path, &chainText](QDomElement element) {
        const QString tag = element.tagName();
        if (tag == QLatin1String("MergeFile")) {
            element.setAttribute(BaseDirAttribute, currentFile.baseDir);
            // A merge of type "parent" names no file; this path tells mergeFile() which file to
            // look for further down the search path.
            element.setAttribute(BasePathAttribute, path);
            element.setAttribute(MergeChainAttribute, chainText);
        } else if (tag == QLatin1String("MergeDir")) {
            element.setAttribute(BaseDirAttribute, currentFile.baseDir);
            element.setAttribute(MergeChainAttribute, chainText);
        } else if (tag == QLatin1String("DefaultMergeDirs")) {
            // No base directory here: the default merge directories are meant relative to "menus/"
            // itself, not to the file that asks for them. The chain is passed on to the MergeDir
            // elements that replace this one.
            element.setAttribute(MergeChainAttribute, chainText);
        } else if (tag == QLatin1String("DirectoryDir") || tag == QLatin1String("AppDir") || tag == QLatin1String("LegacyDir")) {
            element.setAttribute(BaseDirAttribute, currentFile.baseDir);
        } else if (tag == QLatin1String("Layout") || tag == QLatin1String("DefaultLayout")) {
            // Lets the layout warning name the file, long after the file was left.
            element.setAttribute(BasePathAttribute, path);
        }
    };
    // Iterative walk: the depth is bounded, but there is no reason to recurse.
    const QDomNode top = document.documentElement();
    QDomNode node = top;
    while (!node.isNull()) {
        if (node.isElement()) {
            annotate(node.toElement());
        }
        // Children come before siblings, so the elements are met in document order.
        if (node.hasChildNodes()) {
            node = node.firstChild();
            continue;
        }
        // Climbs from a finished branch to the nearest ancestor that has a next sibling, but not
        // above the top element. Ending at the top means that everything was visited, and the null
        // node stops the loop; this also covers a top element without children.
        while (node != top && node.nextSibling().isNull()) {
            node = node.parentNode();
        }
        node = node == top ? QDomNode() : node.nextSibling();
    }
}

void VFolderMenu::loadRootMenu(const QString &fileName)
{
    Q_D(VFolderMenu);
    // The document and the counters start afresh, so the limits apply to each load separately. If
    // the root file cannot be read, the document has no root element and the expansion is skipped.
    d->doc = QDomDocument();
    d->bytesRead = 0;
    d->mergedFiles = 0;
    d->menuCount = 0;
    if (!d->runPass("readRootFile", [d, &fileName] { return d->readRootFile(fileName); })) {
        return;
    }
    d->runPass("expandMenus", [d] {
        QDomElement rootElement = d->doc.documentElement();
        // The root menu has depth 1, and its name is not needed here.
        d->expandMenus(rootElement, 1);
        return true;
    });
}

bool VFolderMenuPrivate::readRootFile(const QString &fileName)
{
    defaultMergeDirs.clear();
    // Returns before enterMenuFile(), so there is nothing to leave on this path.
    if (!fileName.endsWith(MenuSuffix)) {
        return false;
    }
    enterMenuFile(fileName, QString(), QStringList());
    // The same directory whatever the root file is called. It takes effect only where the
    // expansion meets a DefaultMergeDirs element.
    defaultMergeDirs = QStringList{QStringLiteral("applications-merged/")};
    doc = readMenuDocument(QStringList());
    if (doc.documentElement().isNull()) {
        // A path without a document means a file that was found but could not be used, which
        // deserves a warning; a missing file is only a debug message.
        if (!currentFile.path.isEmpty()) {
            qCWarning(ZOSERVICE_VARNEX) << "Load error (" << currentFile.path << ")";
        } else {
            qCDebug(ZOSERVICE_VARNEX) << fileName << " not found in " << watchedDirs;
        }
    }
    leaveMenuFile();
    return !doc.documentElement().isNull();
}

QString VFolderMenuPrivate::expandMenus(QDomElement &menu, int depth)
{
    MenuExpansion state;
    QDomNode node = menu.firstChild();
    while (!node.isNull()) {
        // expandChild() chooses where to go on, since it may have replaced or removed the element.
        // Text and comments are stepped over.
        node = node.isElement() ? expandChild(menu, node.toElement(), state, depth) : node.nextSibling();
    }
    // Has to wait for the end of the loop, as a merge late in the menu can still bring in another
    // submenu of the same name.
    foldMenus(menu, state.menusByName, state.menuNames);
    return state.name;
}

QDomNode VFolderMenuPrivate::expandChild(QDomElement &menu, QDomElement element, MenuExpansion &state, int depth)
{
    const QString tag = element.tagName();
    // A child that is replaced is followed by what now stands in its place: merged content and
    // expanded default directories are visited like the file's own elements.
    const QDomNode previous = element.previousSibling();
    // The node before the element is not touched by the replacement, so its next sibling is the
    // first thing inserted. For children A, DefaultAppDirs, B and directories d1, d2, the menu
    // becomes A, d2, d1, B, and the walk goes on at d2. If nothing was inserted, it goes on at B.
    auto resumeAfterReplacement = [&menu, previous] {
        return previous.isNull() ? menu.firstChild() : previous.nextSibling();
    };

    if (tag == QLatin1String("DefaultAppDirs")) {
        replaceByDirectories(menu, element, QStringLiteral("AppDir"), defaultAppDirs);
        return resumeAfterReplacement();
    }
    if (tag == QLatin1String("DefaultDirectoryDirs")) {
        replaceByDirectories(menu, element, QStringLiteral("DirectoryDir"), defaultDirectoryDirs);
        return resumeAfterReplacement();
    }
    // The MergeDir elements created here are the next ones visited, and are then merged by the
    // branch further down.
    if (tag == QLatin1String("DefaultMergeDirs")) {
        replaceByDirectories(menu, element, QStringLiteral("MergeDir"), defaultMergeDirs);
        return resumeAfterReplacement();
    }
    if (tag == QLatin1String("MergeFile")) {
        mergeFile(menu, element);
        return resumeAfterReplacement();
    }
    if (tag == QLatin1String("MergeDir")) {
        mergeDir(menu, element);
        return resumeAfterReplacement();
    }
    // Taken before the element is handled: expandSubMenu() may remove it, and a removed node has
    // no next sibling.
    const QDomNode next = element.nextSibling();
    if (tag == QLatin1String("Menu")) {
        expandSubMenu(menu, element, state, depth);
    } else if (tag == QLatin1String("Name")) {
        // The last Name wins.
        state.name = element.text();
    } else if (tag == QLatin1String("DefaultLayout") || tag == QLatin1String("Layout")) {
        QDomElement &kept = tag == QLatin1String("Layout") ? state.layout : state.defaultLayout;
        // One Layout and one DefaultLayout stay, each the last one met, so a layout from a merged
        // file replaces one that stands before the merge element.
        if (!kept.isNull()) {
            menu.removeChild(kept);
        }
        kept = element;
    } else if (QHash<QString, QDomElement> *table = state.foldTable(tag)) {
        // The later of two equal elements wins: the earlier one goes.
        const QString key = foldKey(element);
        // The later element also keeps its own position: keys a, b, a leave b, a. Elements that
        // depend on order are thus read where they were last named.
        auto it = table->find(key);
        if (it != table->end()) {
            menu.removeChild(*it);
            *it = element;
        } else {
            table->insert(key, element);
        }
    }
    return next;
}

QString VFolderMenuPrivate::foldKey(const QDomElement &element)
{
    if (element.tagName() != QLatin1String("Move")) {
        return elementText(element);
    }
    // Two moves of the same source count as equal whatever their destinations, so the later
    // destination applies. Without an Old text the whole text of the element serves as key.
    const QString old = elementText(element.firstChildElement(QStringLiteral("Old")));
    return old.isEmpty() ? element.text() : old;
}

void VFolderMenuPrivate::expandSubMenu(QDomElement &menu, QDomElement &element, MenuExpansion &state, int depth)
{
    // The depth is that of the parent, so a menu at exactly MaxMenuDepth is kept and its submenus
    // go. They are removed from the document, so later steps do not see them, and they do not
    // count towards MaxMenus.
    if (depth >= MaxMenuDepth) {
        if (!warnedMenuDepth) {
            qCWarning(ZOSERVICE_VARNEX) << "Menus nested deeper than" << MaxMenuDepth << "levels are ignored";
            warnedMenuDepth = true;
        }
        menu.removeChild(element);
        return;
    }
    // Counts every submenu entered, before folding, so duplicates use up the limit too. The root
    // is not counted.
    if (++menuCount > MaxMenus) {
        if (!warnedMenuCount) {
            qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxMenus << "menus; the rest is ignored";
            warnedMenuCount = true;
        }
        menu.removeChild(element);
        return;
    }
    // A menu's name is known only after its children were visited, so grouping by name has to
    // follow the recursion.
    const QString subName = expandMenus(element, depth + 1);
    auto it = state.menusByName.find(subName);
    if (it == state.menusByName.end()) {
        // QHash has no dependable order; this list keeps the order in which the names were first
        // met, and foldMenus() goes by it.
        state.menuNames.append(subName);
        it = state.menusByName.insert(subName, {});
    }
    it->append(element);
}

// Two <Menu> children of one name become the later one, holding the earlier one's children
// first. Done once the parent is visited, in one move per child: folding each pair as it is met
// would move the accumulated children again at every further duplicate.
void VFolderMenuPrivate::foldMenus(QDomElement &menu, const QHash<QString, QList<QDomElement>> &menusByName,
                                   const QStringList &names)
{
    for (const QString &name : names) {
        const QList<QDomElement> &elements = menusByName[name];
        if (elements.size() < 2) {
            continue;
        }
        QDomElement target = elements.constLast();
        // Fixed before anything moves, so three menus of one name with children a, b and c end up
        // as the third one holding a, b, c.
        const QDomNode anchor = target.firstChild(); // null when empty: insertBefore then appends
        for (int i = 0; i < elements.size() - 1; ++i) {
            QDomElement earlier = elements.at(i);
            while (earlier.hasChildNodes()) {
                // Inserting a node that already has a parent moves it, so each round shortens the
                // earlier menu and the loop ends.
                target.insertBefore(earlier.firstChild(), anchor);
            }
            menu.removeChild(earlier);
        }
    }
}

void VFolderMenuPrivate::replaceByDirectories(QDomElement &menu, const QDomElement &element, const QString &tagName,
                                              const QStringList &dirs)
{
    // Without the chain, a file reached through a default merge directory could merge its way back
    // to a file already being merged unnoticed.
    const QString chain = element.attribute(MergeChainAttribute);
    for (const QString &dir : dirs) {
        QDomElement replacement = doc.createElement(tagName);
        replacement.appendChild(doc.createTextNode(dir));
        if (!chain.isEmpty()) {
            replacement.setAttribute(MergeChainAttribute, chain);
        }
        // Each right after the replaced element: the list ends up reversed, lowest precedence
        // first, so that the user's directory is read last and wins.
        menu.insertAfter(replacement, element);
    }
    // Removed last, because it is the anchor for the insertions above.
    menu.removeChild(element);
}

void VFolderMenuPrivate::mergeFile(QDomElement &menu, const QDomElement &element)
{
    const QStringList chain = element.attribute(MergeChainAttribute).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The element's text is ignored for type "parent"; the file is found from the attributes
    // written by annotateDocument().
    if (element.attribute(QStringLiteral("type")) == QLatin1String("parent")) {
        enterParentMenuFile(element.attribute(BasePathAttribute), element.attribute(BaseDirAttribute), chain);
    } else {
        enterMenuFile(elementText(element), element.attribute(BaseDirAttribute), chain);
    }
    // Empty when the file was not found, would merge itself or lies too deep in the chain; the
    // element is then just removed.
    if (!currentFile.path.isEmpty()) {
        spliceMenuFile(menu, element, chain);
    }
    leaveMenuFile();
    menu.removeChild(element);
}

void VFolderMenuPrivate::mergeDir(QDomElement &menu, const QDomElement &element)
{
    const QStringList chain = element.attribute(MergeChainAttribute).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Kept relative so that the directory is looked up in every configuration location, not only
    // in the first that has it.
    const QString dir = resolveDir(elementText(element), element.attribute(BaseDirAttribute), true);
    const bool relative = QDir::isRelativePath(dir);
    QStringList dirs;
    if (dir.isEmpty()) {
        // nothing to merge
    } else if (relative) {
        dirs = ZoStandardPaths::locateAll(QStandardPaths::GenericConfigLocation, QLatin1String("menus/") + dir,
                                          QStandardPaths::LocateDirectory);
    } else if (QFileInfo(dir).isDir()) {
        // An absolute directory is merged from where it is; looking it up below "menus/" would
        // never find it.
        dirs.append(dir);
    }

    QStringList fileNames;
    QSet<QString> seen;
    for (const QString &found : qAsConst(dirs)) {
        // Recorded even when it holds no menu file, so that one added later can be noticed.
        registerDirectory(found);
        QStringList entries;
        for (const ZoDirWalk::Entry &entry : ZoDirWalk::list(found)) {
            if (entry.isFile && entry.name.endsWith(QLatin1String(".menu"), Qt::CaseInsensitive)) {
                entries.append(entry.name);
            }
        }
        // Equal names apart from case are ordered by exact comparison, so the result does not
        // depend on the directory's own order: "B.menu", "a.menu", "A.menu" become "A.menu",
        // "a.menu", "B.menu".
        std::sort(entries.begin(), entries.end(), [](const QString &a, const QString &b) {
            const int folded = a.compare(b, Qt::CaseInsensitive);
            return folded != 0 ? folded < 0 : a < b;
        });
        for (const QString &entry : entries) {
            const QString fileName = relative ? dir + entry : QDir(found).filePath(entry);
            // A relative name found in two locations is listed once: "applications-merged/a.menu"
            // in both the user's and the system's directory is one entry, and findMenuFile() then
            // picks the copy that comes first on the search path.
            if (!seen.contains(fileName)) {
                seen.insert(fileName);
                fileNames.append(fileName);
            }
        }
    }

    QDomNode after = element;
    for (const QString &fileName : qAsConst(fileNames)) {
        enterMenuFile(fileName, QString(), chain);
        if (!currentFile.path.isEmpty()) {
            spliceMenuFile(menu, after, chain);
        }
        leaveMenuFile();
    }
    menu.removeChild(element);
}

// Must be called between entering the file and leaving it, because readMenuDocument() takes the
// path and the base directory from currentFile.
void VFolderMenuPrivate::spliceMenuFile(QDomElement &parent, QDomNode after, const QStringList &chain)
{
    if (mergedFiles >= MaxMergedFiles) {
        if (!warnedMergeBudget) {
            qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxMergedFiles << "menu files merged; the rest is ignored, from"
                                        << currentFile.path;
            warnedMergeBudget = true;
        }
        return;
    }
    // Counted before reading, so a file that turns out to be empty or malformed uses up the limit
    // too. Such a file gives a null document, and the loop below does nothing.
    ++mergedFiles;
    const QDomDocument merged = readMenuDocument(chain);
    for (QDomElement child = merged.documentElement().firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        // The merged file's root stands for the menu it is merged into; its Name would otherwise
        // rename that menu.
        if (child.tagName() == QLatin1String("Name")) {
            continue;
        }
        // A copy owned by our document; the merged document goes away with this scope.
        const QDomNode imported = doc.importNode(child, true);
        // Moving the insertion point along keeps the file's elements in their own order. The
        // copies carry the attributes set by annotateDocument(), so nested merges still resolve
        // against the file they came from.
        parent.insertAfter(imported, after);
        after = imported;
    }
}
