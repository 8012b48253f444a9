#pragma once
// The `ui` package's top level: the dark widget theme's two functions and
// nothing else. Including this header has no other effect.

class QApplication;
class QMenu;

namespace spotwarden::ui {

namespace theme {
void apply_dark_theme(QApplication& app);
void style_menu(QMenu* menu);
} // namespace theme

using theme::apply_dark_theme;
using theme::style_menu;

} // namespace spotwarden::ui
