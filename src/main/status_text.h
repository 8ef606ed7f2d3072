// The main window's status text in the room its line has.
#pragma once

#include <QFont>
#include <QSize>
#include <QString>

namespace kestrovia::app {

// The text as word wrap shows it within room in font: unchanged when it fits so; otherwise
// broken into lines at most room's width wide (inside a word only where the word alone is
// wider), as many as room's height holds, the last one cut with "…" when text goes on.
QString fitted_status_text(const QString& text, const QFont& font, QSize room);

}  // namespace kestrovia::app
