#pragma once
// The dark widget theme: a dark palette and one application-wide style sheet
// for windows, dialogs and menus built from Qt widgets, and the dark style of
// a single menu. The client's own windows are QML documents and take nothing
// from it; a widget-based window, dialog or menu gets the look only when its
// code calls these functions.
//
// Besides rules by widget class, the application style sheet styles widgets
// by object name: "homePanel" (a panel frame whose body widget is
// transparent), "panelTitle" (the title label of such a panel),
// "homePresetsList", "homeTrackersList", "homeTopologyTable" and
// "topologyTrackerCombo" (two lists, a table and a combo box of a home view),
// "comboPopupView" (a list view used as a combo box's pop-up),
// "videoFeedLabel" (a large placeholder label where a video feed is shown),
// "errorLabel" (inline validation error text) and "semiBoldLabel".
//
// The style sheet names two icons by absolute path, "chevron-down.svg" (the
// drop-down arrow of combo boxes) and "check.svg" (the mark of a checked
// check box), in resources/icons one level above the program root. A missing
// icon leaves that mark undrawn; the rest of the theme applies. Drawing SVG
// needs Qt's SVG image-format plug-in at run time.
//
// The module keeps no state; everything runs on the GUI thread.

#include <QPalette>
#include <QString>

class QApplication;
class QMenu;

namespace spotwarden::ui::theme {

/// Sets the dark palette and the application style sheet (with the icon
/// paths filled in) on `app`, replacing its palette and any style sheet it
/// had. A second call gives the same result.
void apply_dark_theme(QApplication& app);

/// Sets MENU_QSS_ as `menu`'s own style sheet, replacing whatever it had; the
/// application style sheet keeps applying through Qt's cascade. A null menu
/// is ignored.
void style_menu(QMenu* menu);

/// The dark style of a single menu: the application sheet's menu rules and a
/// separator drawn as a 1 px line with margins.
extern const char* const MENU_QSS_;

/// A style sheet for dialogs (window, labels, line edits and the buttons of a
/// dialog button box). Nothing applies it on its own.
extern const char* const DIALOG_QSS_;

/// The application style sheet as written, with the placeholders
/// "__CHEVRON_PATH__" (once) and "__CHECK_PATH__" (twice) for the icon paths.
extern const char* const APP_QSS_TEMPLATE_;

/// resources/icons inside the parent of the program root
/// (core/program_root): absolute, with symbolic links resolved where the
/// directory exists. In an application bundle, whose program root is
/// Contents/MacOS, this is Contents/resources/icons.
QString icons_dir();

/// The dark palette: a default-constructed palette with the theme's colours.
QPalette dark_palette();

/// The application style sheet with the icon paths of `icon_dir` filled in
/// (forward slashes, inserted as they are).
QString application_style_sheet(const QString& icon_dir);

} // namespace spotwarden::ui::theme
