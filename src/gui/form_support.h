// Helpers shared by the window form classes: resource lookup, sizes, icons, style text.
#pragma once

#include <QIcon>
#include <QString>

class QMainWindow;

namespace gui {

// Absolute path of a shipped resource such as "gui/4.png".
QString bundled_path(const char* relative_path);

// The same path with every backslash turned into a forward slash, for use inside a style sheet.
QString style_sheet_path(const char* relative_path);

// Names the window when it has no object name yet and resizes it; a fixed window also gets
// equal minimum and maximum sizes.
void prepare_window(QMainWindow* window, const char* default_name, int width, int height, bool fixed);

// An icon holding the one image file, for the normal mode and the off state.
QIcon file_icon(const char* relative_path);

// The style-sheet font declaration `font:<pt>pt "<family>";`.
QString font_rule(int points, const char* family = "Arial Rounded MT");

// The address of the terms-of-service page, as configured for this build.
QString terms_of_service_url();

// The address of a page of the maker's web site, such as "/faq/", as configured for this build.
QString website_page_url(const char* path);

// Shared widget sheets.
QString text_field_sheet(const char* padding = "10px 12px");
QString pill_button_sheet(const char* background, const char* hover, const char* color = "white",
                          int radius = 21, const char* padding = "10px 16px", int points = 11);

// The last rule of a push button's sheet, so that it overrides the hover and pressed looks:
// a disabled filled button turns a muted grey with faint text, a button without a fill (a link,
// an outline button) keeps its background and shows faint text.
QString disabled_fill_rule();
QString disabled_text_rule();

}  // namespace gui
