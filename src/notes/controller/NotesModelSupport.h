#pragma once

// Shared by the notes controller's source files only.

#include "notes/controller/NotesModel.h"

#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>

Q_DECLARE_LOGGING_CATEGORY(lcNotes)

template <class F> auto NotesModel::onStore(F work)
{
    return QtConcurrent::run(m_storePool.get(), std::move(work));
}
