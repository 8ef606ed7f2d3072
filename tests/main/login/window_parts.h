// The named widgets of a window under test.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace signin_test {

// The child widget of type W named `name`; throws when there is none.
template <typename W>
W* part(QWidget& window, const char* name) {
  W* found = window.findChild<W*>(QString::fromUtf8(name));
  if (found == nullptr) throw std::runtime_error(std::string("no widget ") + name);
  return found;
}

inline QLineEdit* field(QWidget& w, const char* name) { return part<QLineEdit>(w, name); }
inline QLabel* label(QWidget& w, const char* name) { return part<QLabel>(w, name); }
inline QPushButton* button(QWidget& w, const char* name) { return part<QPushButton>(w, name); }

}  // namespace signin_test
