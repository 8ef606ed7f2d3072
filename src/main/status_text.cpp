/*
 * Returns the text unchanged when word wrap fits it in the room, otherwise lays it out line by
 * line and cuts the last permitted line with an ellipsis.
 */
#include "main/status_text.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

namespace kestrovia::app {

QString fitted_status_text(const QString& text, const QFont& font, QSize room) {
  const QFontMetrics metrics(font);
  // At least one line, even in a room lower than the font; height 50 with spacing 16 gives 3.
  const int max_lines = std::max(1, room.height() / metrics.lineSpacing());
  const QRect wrapped = metrics.boundingRect(QRect(0, 0, room.width(), 1 << 20), Qt::TextWordWrap, text);
  // The width can fail too, as word wrap leaves an overlong word unbroken.
  if (wrapped.width() <= room.width() && wrapped.height() <= max_lines * metrics.lineSpacing()) return text;

  QString flat = text;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  QTextLayout layout(flat, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // One pixel less than the room: the label measures each line again on its own.
    line.setLineWidth(room.width() - 1);
    // The last line takes all remaining text, which eliding leaves whole if it fits.
    if (lines.size() == max_lines - 1) {
      const QString rest = flat.mid(line.textStart()).trimmed();
      lines << metrics.elidedText(rest, Qt::ElideRight, room.width() - 1);
      break;
    }
    lines << flat.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines.join(QLatin1Char('\n'));
}

}  // namespace kestrovia::app
