#pragma once

#include <QString>
#include <QStringList>

// Where the program keeps its files. Every folder is created on demand with mode 0700 and its
// path returned; an existing one of the user's is made private itself, never emptied or walked
// (PrivateFiles::ensureFolder), and creating or trusting one throws FileError with the reason
// (platform/PrivateFiles.h).
//
//   data     <data home>/Kelvane/ and its sub-folders ("Pending Dictations", "Notes", ...)
//   config   <config home>/Kelvane/ (settings domains)
//   runtime  <runtime dir>/Kelvane/, or <state home>/Kelvane/run/ when there is no runtime dir
//            (su, ssh, cron) or it is not the user's own (su without "-" leaves another
//            user's): small temporary files and sockets, never in a folder others may add to
//   cache    <cache home>/Kelvane/: large temporary files (upload parts, converted audio),
//            on disk because the runtime dir is a small RAM disk on many systems
class AppFolders
{
public:
    static inline const QString applicationFolderName = QStringLiteral("Kelvane");
    static inline const QString pendingDictationsName = QStringLiteral("Pending Dictations");
    static inline const QString notesName = QStringLiteral("Notes");
    static inline const QString reviewArchiveName = QStringLiteral("Review Archive");

    // `runtimeHome` may be empty or missing: a folder in `stateHome` then takes its place
    // (`standardStateHome()` when that is empty).
    AppFolders(QString dataHome, QString configHome, QString runtimeHome, QString stateHome,
               QString cacheHome);

    // The user's folders: $XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME, $XDG_RUNTIME_DIR and
    // the state home. Each read as bytes (platform/PathBytes.h): a name that is no UTF-8 is the
    // folder used, never a twin of it.
    static AppFolders standard();
    // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; and so on.
    static QString standardDataHome();
    static QString standardConfigHome();
    static QString standardCacheHome();
    static QString standardStateHome();

    QString dataFolder() const;
    // Where the data folder is, neither made nor checked: for a part that makes and checks what
    // it uses in it each time, so that a folder mended while the program runs is then used.
    QString dataPath() const;
    // A sub-folder of the data folder; `name` is one path component.
    QString dataSubfolder(const QString& name) const;
    QString pendingDictationsFolder() const { return dataSubfolder(pendingDictationsName); }
    QString notesFolder() const { return dataSubfolder(notesName); }
    QString reviewArchiveFolder() const { return dataSubfolder(reviewArchiveName); }

    // The program's resources (the clean-up scripts, the local worker script): "resources"
    // beside the executable, where the build and an installation put them; empty when absent.
    static QString resourceFolder();
    // The running executable with every link resolved (/proc/self/exe); the path Qt reports when
    // the file is gone (replaced by an update while running).
    static QString executablePath();

    QString configFolder() const;
    QString runtimeFolder() const;
    QString cacheFolder() const;
    // Where the cache folder is, neither made nor checked, as `dataPath`.
    QString cachePath() const;
    // Where the runtime folder is, neither made nor checked: in the runtime dir only when that is
    // a folder of this user's own that no one else could change (why not is logged once), else in
    // the state folder.
    QString runtimePath() const;

    // What a start needs besides the runtime and data folders.
    enum class Needs
    {
        serviceOnly,
        settingsToo, // the program's own: its settings' folder
    };
    // Makes (or checks) the runtime and data folders, which a start cannot do without (and the
    // config folder with `settingsToo`). When one is refused because someone else could change a
    // place, every folder on the way to them and to the config, cache and state folders is looked
    // at too, and one PlacesRefused names every such place with what mends each, so that one
    // start shows everything to mend; another cause is thrown as it is.
    void ensureForStart(Needs needs = Needs::serviceOnly) const;

private:
    QString m_dataHome;
    QString m_configHome;
    QString m_runtimeHome;
    QString m_stateHome;
    QString m_cacheHome;
};
