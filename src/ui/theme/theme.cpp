/*
 * Gives Qt widgets a dark look from two sources, a QPalette and style sheet text, which hold many
 * of the same colours as separate literals, so a colour changed in one has to be changed in the
 * other too. apply_dark_theme drives the main path: it finds the icon directory, has
 * application_style_sheet put the icon paths into the template, and installs the palette and the
 * finished sheet. The menu sheet takes a shorter way, set by style_menu on one menu at a time.
 * Nothing is cached between calls, so each call works the paths and colours out afresh.
 */
#include "ui/theme/theme.h"

#include "core/program_root.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QMenu>

namespace spotwarden::ui::theme {

// The application style sheet. The order of the rules matters where two rules
// of equal specificity set the same property: the later one wins (the combo
// box's right padding of 30px over the 8px of the input-field rule).
const char* const APP_QSS_TEMPLATE_ = R"qss(
/* Base */
QWidget {
    background-color: #0f1115;
    color: #e5e7eb;
    font-size: 13px;
}
QLabel {
    background: transparent;
}
*:disabled {
    color: #6b7280;
}
QMainWindow::separator {
    background: #232833;
}

/* Menu bar and menus */
QMenuBar {
    background: #0f1115;
    color: #e5e7eb;
}
QMenuBar::item {
    padding: 6px 10px;
}
QMenuBar::item:selected {
    background: #1e2530;
}
QMenu {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px;
}
QMenu::item {
    padding: 6px 18px;
}
QMenu::item:selected {
    background: #1e2530;
}

/* Input fields and combo boxes */
QLineEdit,
QTextEdit,
QPlainTextEdit,
QSpinBox,
QDoubleSpinBox,
QComboBox {
    background-color: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 3px;
    padding: 5px 8px;
    selection-background-color: #1e2530;
}
QLineEdit:hover,
QTextEdit:hover,
QPlainTextEdit:hover,
QSpinBox:hover,
QDoubleSpinBox:hover,
QComboBox:hover {
    border: 1px solid #3a4252;
}
QLineEdit:focus,
QTextEdit:focus,
QPlainTextEdit:focus,
QSpinBox:focus,
QDoubleSpinBox:focus,
QComboBox:focus {
    border: 1px solid #3b82f6;
}
QComboBox {
    padding-right: 30px;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 26px;
    border-left: 1px solid #2a2f3a;
    background-color: #151a22;
}
QComboBox::down-arrow {
    image: url("__CHEVRON_PATH__");
    width: 10px;
    height: 10px;
}
QComboBox:on {
    background-color: #151a22;
}
QComboBox QAbstractItemView {
    background: #11151b;
    border: 1px solid #2a2f3a;
    selection-background-color: #1e2530;
    outline: 0;
}
QComboBox QAbstractItemView::item {
    background: transparent;
}

/* Check boxes and radio buttons */
QCheckBox {
    color: #e5e7eb;
    spacing: 6px;
    background: transparent;
}
QCheckBox::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid #4a5568;
    border-radius: 3px;
    background: #1c222d;
}
QCheckBox::indicator:hover {
    border: 1px solid #6b7280;
}
QCheckBox::indicator:checked {
    background: #3b82f6;
    border: 1px solid #3b82f6;
    image: url("__CHECK_PATH__");
}
QCheckBox::indicator:checked:hover {
    background: #4f8ff7;
    border: 1px solid #4f8ff7;
    image: url("__CHECK_PATH__");
}
QRadioButton {
    color: #e5e7eb;
    spacing: 6px;
    background: transparent;
}
QRadioButton::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid #4a5568;
    border-radius: 7px;
    background: #1c222d;
}
QRadioButton::indicator:hover {
    border: 1px solid #6b7280;
}
QRadioButton::indicator:checked {
    border: 1px solid #3b82f6;
    background: qradialgradient(cx: 0.5, cy: 0.5, fx: 0.5, fy: 0.5, radius: 0.5, stop: 0 #f8fafc, stop: 0.35 #f8fafc, stop: 0.36 #3b82f6, stop: 1 #3b82f6);
}

/* Push buttons */
QPushButton {
    background: #1c222d;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 3px;
    padding: 6px 12px;
}
QPushButton:hover {
    background: #242c3a;
    border: 1px solid #3a4252;
}
QPushButton:pressed {
    background: #141923;
}
QPushButton:default {
    border: 1px solid #3b82f6;
}
QPushButton:disabled {
    background: #141923;
    border: 1px solid #202534;
}

/* Frames and group boxes */
QFrame {
    border: none;
    background: transparent;
}
QFrame#homePanel {
    background: #0f131a;
    border: 1px solid #1b202a;
    border-radius: 0px;
}
QFrame#homePanel > QWidget {
    background: transparent;
}
QLabel#panelTitle {
    font-weight: 700;
    font-size: 13px;
    color: #f8fafc;
}
QGroupBox {
    background: #11151b;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    margin-top: 14px;
    padding: 10px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 12px;
    padding: 0 6px;
    color: #cbd5e1;
    font-weight: 600;
}

/* Lists, tables and headers */
QListWidget,
QTreeWidget,
QTableWidget,
QTableView,
QListView {
    background: #11151b;
    alternate-background-color: #0f131a;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    gridline-color: #1f2530;
}
QAbstractScrollArea::viewport {
    background: #11151b;
}
QAbstractItemView {
    background: #11151b;
    color: #e5e7eb;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
    outline: 0;
}
QAbstractItemView::item:focus {
    outline: 0;
}
QAbstractItemView::item {
    padding: 4px;
}
QAbstractItemView::item:selected {
    background: #1e2530;
    color: #ffffff;
}
QFocusFrame {
    border: 1px solid #3b82f6;
}
QHeaderView::section {
    background: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 6px 8px;
    font-weight: 600;
}

/* Combo-box pop-up lists */
QComboBoxPrivateContainer {
    background: #11151b;
    border: 1px solid #2a2f3a;
}
QComboBoxPrivateContainer QListView,
QComboBoxPrivateContainer QAbstractItemView {
    background: #11151b;
    border: none;
    outline: 0;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
}
QComboBoxPrivateContainer QListView::item,
QComboBoxPrivateContainer QAbstractItemView::item {
    padding: 6px 10px;
    background: transparent;
    color: #e5e7eb;
}
QComboBoxPrivateContainer QWidget#qt_scrollarea_viewport {
    background: #11151b;
    color: #e5e7eb;
}
QComboBoxPrivateContainer QListView::item:selected,
QComboBoxPrivateContainer QAbstractItemView::item:selected {
    background: #1e2530;
    color: #ffffff;
}
QListView#comboPopupView {
    background: #11151b;
    color: #e5e7eb;
    border: none;
    outline: 0;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
}
QListView#comboPopupView::item {
    padding: 6px 10px;
    color: #e5e7eb;
}

/* Named widgets of a home view */
QListWidget#homePresetsList,
QListWidget#homeTrackersList,
QTableWidget#homeTopologyTable {
    border-radius: 0px;
    border: 1px solid #1b202a;
    background: #0f131a;
    gridline-color: #1b202a;
}
QFrame#homePanel QLabel {
    color: #dbe2ea;
}
QFrame#homePanel QLabel#panelTitle {
    color: #f8fafc;
}
QTableWidget#homeTopologyTable QHeaderView::section {
    border: 1px solid #1b202a;
    background: #111722;
}
QTableWidget#homeTopologyTable::item {
    border: none;
}
QComboBox#topologyTrackerCombo,
QComboBox#topologyTrackerCombo:hover,
QComboBox#topologyTrackerCombo:focus,
QComboBox#topologyTrackerCombo:on {
    background: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 0px;
}
QComboBox#topologyTrackerCombo::drop-down {
    border-left: 1px solid #2a2f3a;
    background: #151a22;
}
QTableWidget#homeTopologyTable,
QTableView#homeTopologyTable {
    outline: 0;
}
QLabel#videoFeedLabel {
    font-size: 36px;
    font-weight: 800;
    color: #dcdcdc;
}
QLabel#errorLabel {
    color: #b00020;
}
QLabel#semiBoldLabel {
    font-weight: 600;
}

/* Splitters */
QSplitter::handle {
    background: #0f1115;
}
QSplitter::handle:hover {
    background: #1e2530;
}
QSplitter::handle:pressed {
    background: #2a2f3a;
}
QSplitter::handle:horizontal {
    width: 6px;
}
QSplitter::handle:vertical {
    height: 6px;
}

/* Scroll bars */
QScrollBar:vertical {
    background: transparent;
    width: 12px;
    margin: 2px;
}
QScrollBar::handle:vertical {
    background: #2a2f3a;
    border-radius: 6px;
    min-height: 24px;
}
QScrollBar::handle:vertical:hover {
    background: #3a4252;
}
QScrollBar::add-line:vertical,
QScrollBar::sub-line:vertical {
    height: 0px;
}
QScrollBar:horizontal {
    background: transparent;
    height: 12px;
    margin: 2px;
}
QScrollBar::handle:horizontal {
    background: #2a2f3a;
    border-radius: 6px;
    min-width: 24px;
}
QScrollBar::handle:horizontal:hover {
    background: #3a4252;
}
QScrollBar::add-line:horizontal,
QScrollBar::sub-line:horizontal {
    width: 0px;
}

/* Tool tips */
QToolTip {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px 6px;
}

/* Dialogs and message boxes */
QDialog,
QMessageBox {
    background: #0f1115;
    color: #e5e7eb;
}
QMessageBox QFrame,
QMessageBox QLabel {
    background: transparent;
    border: none;
}
QMessageBox QLabel {
    color: #e5e7eb;
}
)qss";

// The QMenu rules repeat those of the application template and add the separator, so a change to
// the menu colours or padding there must be made here too. As a widget's own sheet it outranks the
// application's, whatever the specificity of the rules; an edit made only in the template would
// therefore not show on a menu that went through style_menu. The extern declaration in the header
// gives this constant external linkage, which a const pointer at namespace scope would not have by
// itself.
const char* const MENU_QSS_ = R"qss(
QMenu {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px;
}
QMenu::item {
    padding: 6px 18px;
}
QMenu::item:selected {
    background: #1e2530;
}
QMenu::separator {
    height: 1px;
    background: #2a2f3a;
    margin: 4px 8px;
}
)qss";

// Type selectors also match subclasses, so once this sheet is set on a dialog its QWidget rule
// reaches every child widget, and being nearer it wins over the application sheet for background
// and text colour. The later QLabel and QLineEdit rules then override it for their own types. Push
// buttons get their look here only inside a QDialogButtonBox; the descendant selector leaves a
// button placed elsewhere in the dialog to the QWidget rule and, for its border and padding, to
// the application sheet.
const char* const DIALOG_QSS_ = R"qss(
QDialog,
QWidget {
    background-color: #0f1115;
    color: #e5e7eb;
}
QLabel {
    background: transparent;
    color: #e5e7eb;
}
QLineEdit {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    padding: 4px 8px;
}
QDialogButtonBox QPushButton {
    background: #1e2530;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    padding: 6px 16px;
    min-width: 64px;
}
QDialogButtonBox QPushButton:hover {
    background: #2a3040;
}
QDialogButtonBox QPushButton:pressed {
    background: #374151;
}
)qss";

namespace {

// Both placeholders must match the template letter for letter: QString::replace does nothing and
// reports nothing when the text is not found, and the sheet would then name a file called like the
// placeholder.
const QString CHEVRON_PLACEHOLDER = QStringLiteral("__CHEVRON_PATH__");
// Stands in the template twice, for the checked state and for checked with the mouse over it,
// because the hover rule sets its image again.
const QString CHECK_PLACEHOLDER = QStringLiteral("__CHECK_PATH__");

} // namespace

// Takes the program root as a directory path without a trailing slash, since absolutePath() drops
// only what follows the last slash. A root of /opt/app/bin gives the parent /opt/app and so
// /opt/app/resources/icons, while /opt/app/bin/ would give /opt/app/bin as the parent.
QString icons_dir() {
    // One level above the program root, never the working directory.
    const QString parent = QFileInfo(core::program_root()).absolutePath();
    const QString dir = QDir::cleanPath(parent + QStringLiteral("/resources/icons"));
    // canonicalFilePath() returns an empty string for a path that does not exist, so that case
    // falls back to the plain absolute path. The caller always gets a usable path text, even when
    // no icons are installed.
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    return canonical.isEmpty() ? dir : canonical;
}

// Covers what is drawn from palette roles and not from a style rule. Roles that are not set here,
// such as Link, are left to Qt. The order of the two blocks matters: setColor without a group
// writes the active, inactive and disabled groups alike, so running it after the disabled colours
// would wipe them out.
QPalette dark_palette() {
    QPalette palette;
    // For every colour group at once...
    palette.setColor(QPalette::Window, QColor(0x0f, 0x11, 0x15));
    palette.setColor(QPalette::WindowText, QColor(0xe5, 0xe7, 0xeb));
    // Base and AlternateBase are the same colours as the background and alternate-background-color
    // of the list and table rules in the template, #11151b and #0f131a.
    palette.setColor(QPalette::Base, QColor(0x11, 0x15, 0x1b));
    palette.setColor(QPalette::AlternateBase, QColor(0x0f, 0x13, 0x1a));
    palette.setColor(QPalette::ToolTipBase, QColor(0x11, 0x15, 0x1b));
    palette.setColor(QPalette::ToolTipText, QColor(0xe5, 0xe7, 0xeb));
    palette.setColor(QPalette::Text, QColor(0xe5, 0xe7, 0xeb));
    // Equal to the resting background of QPushButton in the template, #1c222d.
    palette.setColor(QPalette::Button, QColor(0x1c, 0x22, 0x2d));
    palette.setColor(QPalette::ButtonText, QColor(0xe5, 0xe7, 0xeb));
    palette.setColor(QPalette::BrightText, QColor(0xff, 0xff, 0xff));
    // The selection colour, #1e2530, also stands in the template as selection-background-color and
    // as the background of selected items.
    palette.setColor(QPalette::Highlight, QColor(0x1e, 0x25, 0x30));
    palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    palette.setColor(QPalette::PlaceholderText, QColor(0x9c, 0xa3, 0xaf));
    // ...then the text of disabled widgets over it.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6b, 0x72, 0x80));
    // Each text role needs its own disabled entry, because widgets take their text from different
    // ones: buttons from ButtonText, labels from WindowText, input fields from Text. The grey is
    // the #6b7280 of the template's *:disabled rule.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6b, 0x72, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6b, 0x72, 0x80));
    return palette;
}

// Builds the sheet from the template on each call and leaves the template untouched. With
// /opt/app/resources/icons the arrow rule becomes
// url("/opt/app/resources/icons/chevron-down.svg"). The directory must come without a trailing
// slash, as icons_dir returns it, and must not contain a double quote, which would end the quoted
// path early; spaces are fine inside the quotes.
QString application_style_sheet(const QString& icon_dir) {
    // A backslash starts an escape inside a quoted style sheet string, so a Windows path such as
    // C:\app\icons has to become C:/app/icons. On other systems the text stays as it is.
    const QString dir = QDir::fromNativeSeparators(icon_dir);
    const QString chevron_path = dir + QStringLiteral("/chevron-down.svg");
    const QString check_path = dir + QStringLiteral("/check.svg");
    // Inserted as they are: each sits between the double quotes of its url().
    QString sheet = QString::fromUtf8(APP_QSS_TEMPLATE_);
    // replace() works in place and on every occurrence, which is why one call is enough even for
    // the placeholder that stands in the template twice.
    sheet.replace(CHEVRON_PLACEHOLDER, chevron_path);
    sheet.replace(CHECK_PLACEHOLDER, check_path);
    return sheet;
}

// Affects the whole process, since the palette and the sheet belong to the application object and
// reach the existing widgets as well as later ones. The QApplication must therefore exist before
// the call, which the reference parameter ensures.
void apply_dark_theme(QApplication& app) {
    // Whether the icons exist is not tested: a missing one is simply not
    // drawn.
    const QString dir = icons_dir();
    // A static call that acts on the one application object, the same one that app refers to.
    QApplication::setPalette(dark_palette());
    // Replaces any style sheet the application had.
    app.setStyleSheet(application_style_sheet(dir));
}

// The sheet also reaches submenus that are children of this menu, because Qt passes a widget's
// style sheet down to its child widgets. A submenu with another parent needs a call of its own.
void style_menu(QMenu* menu) {
    if (menu == nullptr) {
        return;
    }
    menu->setStyleSheet(QString::fromUtf8(MENU_QSS_));
}

} // namespace spotwarden::ui::theme
