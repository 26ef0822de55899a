// zoquery open FILE|URL... and zoquery launch ID [FILE|URL...]: start applications.
#ifndef ZOQUERY_LAUNCHCOMMAND_H
#define ZOQUERY_LAUNCHCOMMAND_H

#include <QString>
#include <QUrl>

// One argument of `open` as open sees it.
struct ZoQueryOpenTarget {
    // A local file as a "file:" URL (made absolute), or the URL given.
    QUrl url;
    // By content and name for a file, "inode/directory" for a directory, "x-scheme-handler/SCHEME"
    // for any other URL. Empty when `error` is set.
    QString mimeType;
    QString error;
};

/*
 * The decision open takes for `argument`: an absolute path or an existing file is a file; a
 * text with a scheme of two characters or more is a URL ("file:" URLs are files); anything else
 * is a path relative to the current directory. A file that does not exist is an error.
 */
ZoQueryOpenTarget zoqueryOpenTarget(const QString &argument);

#endif
