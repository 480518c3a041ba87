#include "audio/LocalQwen.h"
#include "audio/OutsideSpeechService.h"
#include "audio/TranscriptionService.h"
#include "platform/AppFolders.h"
#include "platform/Defaults.h"
#include "platform/PrivateFiles.h"
#include "service/ConnectionStore.h"

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ondrel"));
    QApplication::setQuitOnLastWindowClosed(false);

    const AppFolders folders = AppFolders::standard();
    const QString resources = AppFolders::resourceFolder();
    const std::unique_ptr<Defaults> settings = Defaults::standard();
    ConnectionStore connections;

    // The local speech engine: one worker for the whole process.
    LocalQwen::Options local;
    local.resourceFolder = resources;
    try {
        local.supportFolder = folders.dataFolder();
        local.requestFolder = QDir(folders.cacheFolder()).filePath(LocalQwen::requestFolderName);
        PrivateFiles::ensureFolder(local.requestFolder, PrivateFiles::Existing::MustBeOwn);
    } catch (const FileError& e) {
        // Each request tries again and reports it.
        qWarning() << "local speech worker folders:" << e.message();
    }
    LocalQwen localQwen(local);

    TranscriptionService::Options transcription;
    transcription.resourceDirectory = resources;
    transcription.credentialProvider = OutsideSpeechService::keyFromKeyring(connections);
    transcription.outsideServiceURL = OutsideSpeechService::baseURL(*settings);
    transcription.localTranscribe = [&localQwen](const QString& file, const QString& language) {
        return localQwen.transcribe(file, language);
    };
    // The application model takes the service, with the web-service client, when it joins.
    TranscriptionService transcriptionService(transcription);

    return QApplication::exec();
}
