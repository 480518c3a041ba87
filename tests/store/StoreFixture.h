#pragma once

#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "store/AppDataStore.h"
#include "store/PendingRecordingStore.h"

#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// An AppDataStore over in-memory defaults, a temporary recordings folder and a clock the test
// sets.
class StoreFixture : public ::testing::Test
{
protected:
    StoreFixture() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    QTemporaryDir folder;
    PendingRecordingStore recordings{folder.path()};
    Timestamp now{800000000};
    AppDataStore store{*defaults, recordings, [this] { return now; }};

    QByteArray stored(const QString& key) const { return defaults->data(key).value_or("<none>"); }
    void storeJson(const QString& key, const char* json)
    {
        ASSERT_TRUE(defaults->setData(key, QByteArray(json)));
    }
    // Names of the copies kept of unreadable values of `key`.
    QStringList backups(const QString& key) const
    {
        return defaults->keptAside().keys().filter(key + QStringLiteral(".unreadable."));
    }
    Defaults::Value backup(const QString& name) const { return defaults->keptAside().value(name); }
};
