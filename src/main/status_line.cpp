#include "main/status_line.h"

#include <QFontMetrics>
#include <QScreen>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

namespace kestrovia::app {
namespace {

// A word wider than width in font, broken into pieces at most width wide.
QStringList word_pieces(const QString& word, const QFont& font, int width) {
  QTextLayout layout(word, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAnywhere);
  layout.setTextOption(option);
  QStringList pieces;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    pieces << word.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return pieces;
}

// The text broken into lines at most width wide in font: at blanks, and inside a word only
// where the word alone is wider than a line.
QString wrapped(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  QStringList lines;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QString line;
    for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
      if (metrics.horizontalAdvance(longer) <= width) {
        line = longer;
        continue;
      }
      if (!line.isEmpty()) lines << line;
      line = word;
      if (metrics.horizontalAdvance(word) > width) {
        QStringList pieces = word_pieces(word, font, width);
        line = pieces.takeLast();  // the next words may follow on its line
        lines << pieces;
      }
    }
    lines << line;
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

StatusLine::StatusLine(Ui_MainWindow& ui, QMainWindow& window)
    : ui_(ui),
      window_(window),
      window_height_(window.minimumHeight()),
      controls_height_(ui.controls->sizeHint().height()) {}

void StatusLine::show(const QString& text) {
  QLabel* label = ui_.statusLabel;
  label->ensurePolished();  // the style sheet's font
  const QFont font = label->font();
  QString lines = wrapped(text, font, Ui_MainWindow::kStatusRoom.width());
  const bool own_row = QFontMetrics(font).size(0, lines).height() > Ui_MainWindow::kStatusRoom.height();
  if (own_row) lines = wrapped(text, font, ui_.videoFrameLabel->minimumWidth());
  ui_.place_status_label(own_row);
  label->setText(lines);
  label->setToolTip(text);
  fit_window_height();
}

void StatusLine::fit_window_height() {
  ui_.verticalLayout_controls->activate();  // the rows' heights now, not at the next layout pass
  const int height = window_height_ + ui_.controls->sizeHint().height() - controls_height_;
  if (height == window_.height()) return;
  const QRect frame = window_.frameGeometry().adjusted(0, 0, 0, height - window_.height());
  window_.setFixedHeight(height);
  // A window grown past the bottom of its screen moves up, as far as the screen's top.
  const QScreen* screen = window_.screen();
  if (!window_.isVisible() || screen == nullptr) return;
  const QRect free = screen->availableGeometry();
  if (frame.bottom() > free.bottom()) {
    window_.move(frame.left(), std::max(free.top(), frame.top() - (frame.bottom() - free.bottom())));
  }
}

}  // namespace kestrovia::app
