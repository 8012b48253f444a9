// The dark widget theme on real widgets in an offscreen QApplication: what
// the palette and the style sheets make Qt lay out and paint (combo-box
// margins, menu separators, the check mark from the SVG icon, label colours),
// where the icons are looked for, and that applying twice changes nothing.

#include "ui/ui.h" // the package's top level: apply_dark_theme, style_menu

#include "core/program_root.h"
#include "support/test_main.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <functional>

using spotwarden::core::program_root;
using spotwarden::core::set_program_root;
namespace theme = spotwarden::ui::theme;

namespace {

// Drops the alpha byte, which is 0xff in an RGB32 image, so that pixels compare equal to colours
// written as 0xrrggbb.
constexpr QRgb COLOUR_MASK = 0xffffff;

// Valid while the QApplication made in main() exists; the result of the cast isn't checked.
QApplication& app() {
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

/// Pixels of `image` inside `area` for which `match` holds.
int count_pixels(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& match) {
    int n = 0;
    // Clipped because QImage::pixel() must not be asked for a point outside the image. With no
    // overlap the rectangle is empty, the loops don't run and the count is 0. `match` gets the
    // pixel with its alpha already removed.
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            if (match(image.pixel(x, y) & COLOUR_MASK)) {
                ++n;
            }
        }
    }
    return n;
}

// Masks `colour` but not `pixel`: a caller that reads a pixel itself, not through count_pixels,
// has to apply COLOUR_MASK first.
bool exactly(QRgb pixel, QRgb colour) {
    return pixel == (colour & COLOUR_MASK);
}

// Loose enough for the blended edges of a thin white icon. The normal text colour #e5e7eb passes
// too, so callers must count in an area that holds no text.
bool near_white(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200;
}

// Polishing comes first because the style sheet changes the size hint. A widget that was given a
// size keeps it. The resize here sets the same attribute, so a second grab of one widget has the
// same size as the first, and rectangles measured between the two still fit.
QImage grab(QWidget& w) {
    w.ensurePolished();
    if (!w.testAttribute(Qt::WA_Resized)) {
        w.resize(w.sizeHint());
    }
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

/// Every colour of every group and role, for comparing palettes whole.
QList<QRgb> all_colours(const QPalette& p) {
    // The order is fixed, group by group and role by role, so two lists are equal just when each
    // entry is. The alpha is kept here, unlike in the pixel checks.
    QList<QRgb> out;
    for (int g = 0; g < QPalette::NColorGroups; ++g) {
        for (int r = 0; r < QPalette::NColorRoles; ++r) {
            out.append(p.color(QPalette::ColorGroup(g), QPalette::ColorRole(r)).rgba());
        }
    }
    return out;
}

/// The icon paths named by the url()s of a style sheet, in order.
QStringList urls(const QString& sheet) {
    QStringList out;
    // Matches the quoted form url("...") and captures what lies between the quotes. An unquoted
    // url() would be missed.
    static const QRegularExpression re(QStringLiteral("url\\(\"([^\"]*)\"\\)"));
    auto it = re.globalMatch(sheet);
    while (it.hasNext()) {
        out.append(it.next().captured(1));
    }
    return out;
}

/// Where the icons of the built program lie: resources/icons beside bin/.
QString built_icons_dir() {
    // canonicalFilePath() resolves the ".." and any links, and returns an empty string when the
    // directory doesn't exist.
    return QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../resources/icons"))
        .canonicalFilePath();
}

} // namespace

// The program root, the application style sheet and the palette belong to the whole process, so
// init() sets them up anew before each test and each data row. A test that changes the root has to
// apply the theme again, since the sheet holds the icon paths from the time it was applied.
// Q_OBJECT in a .cpp file also needs the .moc include at the end.
class TestDarkTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        // Goes before the theme, which writes icon paths found from the root into the sheet.
        set_program_root(QString());
        spotwarden::ui::apply_dark_theme(app());
    }
    // Runs after a failed test as well, so a temporary root or a test's own sheet doesn't reach
    // the next one. The palette is left as it is; the next init() replaces it.
    void cleanup() {
        set_program_root(QString());
        app().setStyleSheet(QString());
    }

    void icon_paths_are_absolute_and_filled_in() {
        const QString sheet = app().styleSheet();
        QVERIFY(!sheet.contains(QLatin1String("__CHEVRON_PATH__")));
        QVERIFY(!sheet.contains(QLatin1String("__CHECK_PATH__")));
        // Catches a placeholder of any other name too. It also means that the sheet can't use a
        // double underscore for anything else.
        QVERIFY(!sheet.contains(QLatin1String("__")));

        const QString dir = built_icons_dir();
        // Checked first, since an empty directory would turn the comparisons below into a puzzling
        // mismatch.
        QVERIFY2(!dir.isEmpty(), "the build did not copy the icons to build/resources/icons");
        QCOMPARE(theme::icons_dir(), dir);
        const QString chevron = dir + QStringLiteral("/chevron-down.svg");
        const QString check = dir + QStringLiteral("/check.svg");
        // One drop-down arrow, then the two checked check-box rules.
        QCOMPARE(urls(sheet), (QStringList{chevron, check, check}));
        for (const QString& path : {chevron, check}) {
            QVERIFY2(QDir::isAbsolutePath(path), qPrintable(path));
            // A backslash starts an escape in a style sheet, so a path inside url() needs forward
            // slashes on every platform.
            QVERIFY2(!path.contains(QLatin1Char('\\')), qPrintable(path));
            QVERIFY2(QFile::exists(path), qPrintable(path));
        }
    }

    // The rule in all rows is root/../resources/icons, with ".." and links resolved:
    // App.app/Contents/MacOS gives App.app/Contents/resources/icons. The first row asks for the
    // same path with no such directory there, so a missing directory must not give an empty
    // result.
    void icons_dir_lies_one_level_above_the_program_root_data() {
        QTest::addColumn<QString>("root");       // relative to a temporary directory
        QTest::addColumn<QString>("real_icons"); // where the icons really are, or empty
        QTest::addColumn<QString>("link_icons"); // a symbolic link to them, or empty
        QTest::addColumn<QString>("expected");   // icons_dir, relative
        QTest::newRow("bundle, no icons yet") << "App.app/Contents/MacOS"
                                              << ""
                                              << ""
                                              << "App.app/Contents/resources/icons";
        QTest::newRow("bundle with icons") << "App.app/Contents/MacOS"
                                           << "App.app/Contents/resources/icons"
                                           << ""
                                           << "App.app/Contents/resources/icons";
        QTest::newRow("installed tree") << "prefix/bin"
                                        << "prefix/resources/icons"
                                        << ""
                                        << "prefix/resources/icons";
        // The result is the link's target, not the path that leads through the link.
        QTest::newRow("icons through a link") << "prefix/bin"
                                              << "shared/icons"
                                              << "prefix/resources/icons"
                                              << "shared/icons";
    }
    void icons_dir_lies_one_level_above_the_program_root() {
        QFETCH(QString, root);
        QFETCH(QString, real_icons);
        QFETCH(QString, link_icons);
        QFETCH(QString, expected);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The temporary directory may itself be reached through a link, as /var is on macOS.
        // icons_dir() gives resolved paths, so the expected ones need a resolved base.
        const QString base = QFileInfo(tmp.path()).canonicalFilePath() + QLatin1Char('/');
        QVERIFY(QDir().mkpath(base + root));
        if (!real_icons.isEmpty()) {
            QVERIFY(QDir().mkpath(base + real_icons));
        }
        if (!link_icons.isEmpty()) {
            // Creates just the link's parent: QFile::link() doesn't replace something that already
            // has the link's name.
            QVERIFY(QDir().mkpath(QFileInfo(base + link_icons).absolutePath()));
            QVERIFY(QFile::link(base + real_icons, base + link_icons));
        }
        set_program_root(base + root);
        QCOMPARE(theme::icons_dir(), base + expected);
        // The sheet set by init() still names the icons of the default root, so the theme is
        // applied again.
        spotwarden::ui::apply_dark_theme(app());
        const QString icons = base + expected;
        QCOMPARE(urls(app().styleSheet()), (QStringList{icons + QStringLiteral("/chevron-down.svg"),
                                                        icons + QStringLiteral("/check.svg"),
                                                        icons + QStringLiteral("/check.svg")}));
    }

    void working_directory_plays_no_part() {
        // A resources/icons in the working directory (and one level above it)
        // must not be taken.
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/cwd/resources/icons")));
        QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/resources/icons")));
        // The reference is the sheet from init(), which was applied in the original working
        // directory.
        const QString before = app().styleSheet();
        const QString old_cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(tmp.path() + QStringLiteral("/cwd")));
        spotwarden::ui::apply_dark_theme(app());
        const QString during = app().styleSheet();
        // Goes back before comparing. A failing QCOMPARE leaves the function at once, and later
        // tests would then run in a temporary directory that is being deleted.
        QVERIFY(QDir::setCurrent(old_cwd));
        QCOMPARE(during, before);
        QCOMPARE(theme::icons_dir(), built_icons_dir());
    }

    void applying_twice_gives_the_same_result() {
        // Another palette and sheet first: the theme replaces both.
        QPalette odd;
        odd.setColor(QPalette::Window, Qt::red);
        QApplication::setPalette(odd);
        app().setStyleSheet(QStringLiteral("QLabel { color: red; }"));

        spotwarden::ui::apply_dark_theme(app());
        // Both results are taken between the two calls, so the comparisons below show what the
        // second call alone changes. The palette is compared whole, roles that the theme doesn't
        // set included.
        const QList<QRgb> once = all_colours(QApplication::palette());
        const QString sheet_once = app().styleSheet();
        spotwarden::ui::apply_dark_theme(app());
        QCOMPARE(all_colours(QApplication::palette()), once);
        QCOMPARE(app().styleSheet(), sheet_once);
        QVERIFY(!sheet_once.contains(QLatin1String("color: red")));
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x0f, 0x11, 0x15));
    }

    void palette_colours_data() {
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("colour");
        const QList<std::pair<QPalette::ColorRole, QString>> all = {
            {QPalette::Window, "#0f1115"},         {QPalette::WindowText, "#e5e7eb"},
            {QPalette::Base, "#11151b"},           {QPalette::AlternateBase, "#0f131a"},
            {QPalette::ToolTipBase, "#11151b"},    {QPalette::ToolTipText, "#e5e7eb"},
            {QPalette::Text, "#e5e7eb"},           {QPalette::Button, "#1c222d"},
            {QPalette::ButtonText, "#e5e7eb"},     {QPalette::BrightText, "#ffffff"},
            {QPalette::Highlight, "#1e2530"},      {QPalette::HighlightedText, "#ffffff"},
            {QPalette::PlaceholderText, "#9ca3af"}};
        // In the disabled group these three roles expect the grey #6b7280 instead of the colour in
        // the list above. The rest keep theirs: disabled Text is #6b7280, disabled PlaceholderText
        // stays #9ca3af. Three groups of 13 roles give 39 rows, three of them overridden.
        const QList<QPalette::ColorRole> disabled_text = {QPalette::Text, QPalette::ButtonText,
                                                          QPalette::WindowText};
        for (const QPalette::ColorGroup g :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            for (const auto& [role, colour] : all) {
                const bool over = g == QPalette::Disabled && disabled_text.contains(role);
                QTest::addRow("group %d role %d", int(g), int(role))
                    << int(g) << int(role) << (over ? QStringLiteral("#6b7280") : colour);
            }
        }
    }
    void palette_colours() {
        QFETCH(int, group);
        QFETCH(int, role);
        QFETCH(QString, colour);
        // QColor::name() gives lower-case #rrggbb without alpha, so the colours in the table must
        // be written that way.
        QCOMPARE(QApplication::palette()
                     .color(QPalette::ColorGroup(group), QPalette::ColorRole(role))
                     .name(),
                 colour);
    }

    void disabled_text_paints_in_the_disabled_grey() {
        // Palette and sheet agree: a disabled label paints #6b7280, an
        // enabled one does not.
        QLabel label(QStringLiteral("Disabled IIII"));
        label.setEnabled(false);
        const QImage disabled = grab(label);
        // The edges of smoothed letters blend with the background. An exact match needs a pixel
        // wholly inside a stroke, such as an upright of the I, and one is enough.
        QVERIFY(count_pixels(disabled, disabled.rect(),
                             [](QRgb p) { return exactly(p, 0x6b7280); }) > 0);
        // The same label is used again, so the state is the one difference between the two images.
        label.setEnabled(true);
        const QImage enabled = grab(label);
        QCOMPARE(count_pixels(enabled, enabled.rect(), [](QRgb p) { return exactly(p, 0x6b7280); }),
                 0);
        QVERIFY(count_pixels(enabled, enabled.rect(), [](QRgb p) { return exactly(p, 0xe5e7eb); }) >
                0);
    }

    void combo_box_content_margins() {
        QComboBox combo;
        combo.addItems({QStringLiteral("Alpha"), QStringLiteral("Beta")});
        // An explicit size, which grab() keeps; the rectangles worked out below therefore fit the
        // image taken later.
        combo.resize(220, 44);
        combo.ensurePolished();
        QStyleOptionComboBox opt;
        // Takes the state, palette and font from the widget. The widget is also passed to
        // subControlRect(), through which the style finds the sheet's rules for it.
        opt.initFrom(&combo);
        opt.rect = combo.rect();
        QStyle* style = combo.style();
        const QRect field =
            style->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, &combo);
        const QRect arrow =
            style->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, &combo);
        // Inside the 1 px border; the drop-down (26 px and its 1 px left
        // border) sits at the right inside the padding.
        const QRect inner = combo.rect().adjusted(1, 1, -1, -1);
        // QRect::right() and bottom() are the last pixel inside, so these differences are the
        // margins themselves. In the 220x44 box, `inner` spans 1 to 218 across and 1 to 42 down.
        // The arrow takes 192 to 218, and the field is left with 9 to 161 and 6 to 37: 5 px above
        // and below, 8 on the left and 30 between field and arrow.
        QCOMPARE(field.top() - inner.top(), 5);
        QCOMPARE(inner.bottom() - field.bottom(), 5);
        QCOMPARE(field.left() - inner.left(), 8);
        QCOMPARE(arrow.width(), 27);
        QCOMPARE(arrow.right(), inner.right());
        QCOMPARE(inner.right() - field.right() - arrow.width(), 30);

        // The chevron icon is drawn in the drop-down.
        const QImage image = grab(combo);
        // The arrow area holds no text, so near-white pixels there come from the icon.
        QVERIFY(count_pixels(image, arrow, [](QRgb p) { return near_white(p); }) >= 4);
        // Leaves out the column of the left border and looks for the fill of the drop-down itself.
        QVERIFY(count_pixels(image, arrow.adjusted(1, 0, 0, 0),
                             [](QRgb p) { return exactly(p, 0x151a22); }) > 0);
    }

    void menu_separator_data() {
        QTest::addColumn<bool>("styled");
        QTest::addColumn<QString>("own_sheet"); // what the menu had before
        QTest::newRow("style_menu") << true << QString();
        // A rule that would show if it survived: a separator 20 px high can't pass the height
        // check of 9 px below.
        QTest::newRow("style_menu over another sheet")
            << true << QStringLiteral("QMenu::separator { height: 20px; background: red; }");
        // The counter-check: without style_menu() no such line may appear, which shows that the
        // line in the other rows comes from that call.
        QTest::newRow("application sheet only") << false << QString();
    }
    void menu_separator() {
        QFETCH(bool, styled);
        QFETCH(QString, own_sheet);
        QMenu menu;
        // Set before style_menu(), which has to win over it.
        menu.setStyleSheet(own_sheet);
        menu.addAction(QStringLiteral("First"));
        QAction* separator = menu.addSeparator();
        menu.addAction(QStringLiteral("Second"));
        if (styled) {
            spotwarden::ui::style_menu(&menu);
        }
        const QImage image = grab(menu);
        // Read after grab(), which has given the menu its final size.
        const QRect geometry = menu.actionGeometry(separator);

        // The rows of the image that hold a line of #2a2f3a which starts
        // and ends 8 px inside the menu's padding (1 px border + 4 px).
        const int inset = 1 + 4 + 8;
        QList<int> line_rows;
        // Leaves out the first and last rows, which belong to the border; it has the same colour
        // as the line that is looked for.
        for (int y = 1; y < image.height() - 1; ++y) {
            const QRect line(inset, y, image.width() - 2 * inset, 1);
            // `whole` rejects a line that is too short and `ends_clear` one that is too long, so
            // together they fix both ends. With the inset of 13, the line runs from x = 13 to
            // width - 14, and the pixels at 12 and width - 13 must show the background.
            const bool whole = count_pixels(image, line, [](QRgb p) {
                                   return exactly(p, 0x2a2f3a);
                               }) == line.width();
            const bool ends_clear =
                exactly(image.pixel(inset - 1, y) & COLOUR_MASK, 0x11151b) &&
                exactly(image.pixel(image.width() - inset, y) & COLOUR_MASK, 0x11151b);
            if (whole && ends_clear) {
                line_rows.append(y);
            }
        }
        if (!styled) {
            QVERIFY2(line_rows.isEmpty(), "the application sheet alone has no separator rule");
            return;
        }
        // One 1 px line, with 4 px above and below it inside the separator.
        QCOMPARE(line_rows.size(), 1);
        // The height of 9 px is the line and its two margins. A separator starting at row 30 would
        // have its line in row 34.
        QCOMPARE(geometry.height(), 1 + 4 + 4);
        QCOMPARE(line_rows.first(), geometry.top() + 4);
        // The application sheet still applies through the cascade: its
        // menu rules and this one agree on the background and the border.
        QVERIFY(exactly(image.pixel(0, 0) & COLOUR_MASK, 0x2a2f3a));
        // The corner lies on the 1 px border; (2, 2) is past it, in the 4 px padding, where no
        // item is painted.
        QVERIFY(exactly(image.pixel(2, 2) & COLOUR_MASK, 0x11151b));
    }

    // Has nothing to compare: it passes when the call returns without a crash.
    void style_menu_ignores_a_null_menu() { spotwarden::ui::style_menu(nullptr); }

    void checked_check_box_shows_the_check_icon_data() {
        QTest::addColumn<bool>("with_icons");
        QTest::newRow("icons of the build") << true;
        QTest::newRow("icons missing") << false;
    }
    void checked_check_box_shows_the_check_icon() {
        QFETCH(bool, with_icons);
        QTemporaryDir tmp;
        if (!with_icons) {
            // A program root without resources/icons above it.
            QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/bin")));
            // The sheet from init() names the icons of the build, so the root is changed and the
            // theme applied again. `tmp` lives to the end of the function and its directory with
            // it.
            set_program_root(tmp.path() + QStringLiteral("/bin"));
            spotwarden::ui::apply_dark_theme(app());
        }
        QCheckBox box(QStringLiteral("Follow"));
        box.setChecked(true);
        const QImage image = grab(box);
        QStyleOptionButton opt;
        opt.initFrom(&box);
        // initFrom() fills in the state that all widgets share, not whether a box is checked, so
        // that is added by hand.
        opt.state |= QStyle::State_On;
        const QRect indicator =
            box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, &box);
        QCOMPARE(indicator.size(), QSize(16, 16)); // 14 px and a 1 px border
        // The indicator has 16 x 16 = 256 pixels, 196 of them inside the border. Asking for more
        // than 100 leaves room for the mark and its blended edges.
        const int blue =
            count_pixels(image, indicator, [](QRgb p) { return exactly(p, 0x3b82f6); });
        const int mark = count_pixels(image, indicator, [](QRgb p) { return near_white(p); });
        QVERIFY2(blue > 100, qPrintable(QString::number(blue)));
        // The blue fill is required in both rows, the mark just with icons: a missing file must
        // cost the check mark and nothing else of the indicator.
        if (with_icons) {
            QVERIFY2(mark >= 8, "no check mark: icon or SVG image plug-in missing");
        } else {
            QCOMPARE(mark, 0);
        }
        // An unchecked box shows neither.
        box.setChecked(false);
        // The first grab fixed the size of the box, so `indicator` is still the right area.
        const QImage unchecked = grab(box);
        QCOMPARE(count_pixels(unchecked, indicator, [](QRgb p) { return exactly(p, 0x3b82f6); }),
                 0);
        QCOMPARE(count_pixels(unchecked, indicator, [](QRgb p) { return near_white(p); }), 0);
    }

    // The empty name stands for a label that no name rule matches; it must show the general text
    // colour.
    void labels_by_object_name_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("colour"); // the text's full colour
        QTest::newRow("errorLabel") << "errorLabel"
                                    << "#b00020";
        QTest::newRow("plain label") << ""
                                     << "#e5e7eb";
        QTest::newRow("videoFeedLabel") << "videoFeedLabel"
                                        << "#dcdcdc";
    }
    void labels_by_object_name() {
        QFETCH(QString, name);
        QFETCH(QString, colour);
        QLabel label(QStringLiteral("Invalid IIII"));
        // Set before grab() polishes the label. The sheet picks its rules by name at that point,
        // and a later change of name wouldn't restyle the label by itself.
        label.setObjectName(name);
        const QImage image = grab(label);
        const QRgb want = QColor(colour).rgb() & COLOUR_MASK;
        QVERIFY2(count_pixels(image, image.rect(), [want](QRgb p) { return p == want; }) > 0,
                 qPrintable(colour));
        // The other two colours must be missing altogether, so a label can't pass by showing a
        // second colour beside its own.
        for (const QRgb other : {QRgb(0xb00020), QRgb(0xe5e7eb), QRgb(0xdcdcdc)}) {
            if (other != want) {
                QCOMPARE(count_pixels(image, image.rect(), [other](QRgb p) { return p == other; }),
                         0);
            }
        }
    }

    void dialog_sheet_widens_dialog_buttons() {
        // The dialog sheet is applied by whoever wants it: its dialog buttons
        // have a content width of at least 64 px and 16 px side padding.
        QDialog dialog;
        // The layout belongs to the dialog and hands it the button box, so both go when the dialog
        // on the stack does.
        auto* layout = new QVBoxLayout(&dialog);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
        layout->addWidget(buttons);
        QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
        dialog.ensurePolished();
        // The width under the application sheet alone, measured before the dialog sheet is set.
        // The last check needs it: were the two widths equal, the test wouldn't show that the
        // sheet has any effect.
        const int plain = ok->sizeHint().width();
        dialog.setStyleSheet(QString::fromUtf8(theme::DIALOG_QSS_));
        // Lets the new sheet reach the button before its size hint is read.
        ok->ensurePolished();
        // Comes to 98 px. The minimum of 64 decides the content width because the button's short
        // label is narrower; a longer label would make the button wider and break the equality.
        QCOMPARE(ok->sizeHint().width(), 64 + 2 * 16 + 2);
        QVERIFY(plain != ok->sizeHint().width());
    }
};

// The application must exist before a test runs, since init() reaches for it through app() and
// widgets can't be made without one. As a local of main() it also outlives the whole run.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return spotwarden::testing::run_guarded<TestDarkTheme>(argc, argv);
}

#include "test_dark_theme.moc"
