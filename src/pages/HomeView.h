#pragma once

#include "pages/HomeContent.h"

#include <QWidget>

#include <functional>

class AppModel;

// The home page over the application model: follows the model's changes in place and hands its
// actions to the model. The practice field's focus is mirrored into the model, and gaining it
// captures the field as the dictation target.
class HomeView : public QWidget
{
    Q_OBJECT

public:
    // `copyLastTranscript` runs the "Copy" button of the latest transcript.
    HomeView(AppModel& model, std::function<void()> copyLastTranscript, QWidget* parent = nullptr);

    HomeContent* content() const { return m_content; }
    // The values the page shows for the model as it is now.
    static HomeContent::Values values(const AppModel& model);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void testFieldFocusChanged(bool focused);

    AppModel& m_model;
    HomeContent* m_content;
};
