/*
 * Keeps the two font family names in process-wide variables and prepares engines for loading
 * documents. Font loading overwrites the initial names with those the font database reports, then
 * notifies the shared bridge, whose getters read the variables directly. Engine setup is separate
 * and repeated for each engine, while the item types behind it are registered once.
 */
#include "ui/qml_shell/registry.h"

#include "core/logger.h"
#include "ui/qml_shell/qml_paths.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QQmlEngine>

// Generated from the item types' declarations (QML_ELEMENT, QML_FOREIGN) by
// the build's QML module "Spotwarden" 1.0.
void qml_register_types_Spotwarden();

namespace spotwarden::ui {

namespace {

logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("ui.qml_shell.registry");
    return logger;
}

// Process-wide state; GUI thread only.
QString FAMILY_UI = QString::fromLatin1(registry::INITIAL_FAMILY_UI);
QString FAMILY_MONO = QString::fromLatin1(registry::INITIAL_FAMILY_MONO);
bool VIDEO_PREVIEW_REGISTERED = false;

void register_qml_types() {
    // Runs for every configured engine, but registration is process-wide, so later calls stop
    // here.
    if (VIDEO_PREVIEW_REGISTERED) {
        return;
    }
    // "VideoPreviewItem" and "HomeVideoTile" under "Spotwarden" 1.0.
    qml_register_types_Spotwarden();
    VIDEO_PREVIEW_REGISTERED = true;
}

void load_fonts() {
    const QString fonts = qml_paths::fonts_dir();
    for (const auto& font : registry::FONT_FILES) {
        const QString path = fonts + QLatin1Char('/') + QLatin1String(font.directory) +
                             QLatin1Char('/') + QLatin1String(font.file);
        if (!QFileInfo::exists(path)) {
            log().warning("Font missing: %s", path);
            // A missing or unreadable file is not fatal: the family name in force stays as it was
            // and the next file is tried.
            continue;
        }
        const int id = QFontDatabase::addApplicationFont(path);
        if (id == -1) {
            log().warning("Font load failed: %s", path);
            continue;
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            continue;
        }
        // Only the first family of a file counts, and a later file of the same kind replaces the
        // earlier name. With the present list, the italic Inter file has the last word on the UI
        // family if it loads.
        const QString& family = families.first();
        if (registry::is_mono_family(family)) {
            FAMILY_MONO = family;
        } else {
            FAMILY_UI = family;
        }
        log().debug("Font loaded: %s -> %s", QFileInfo(path).fileName(), family);
    }
    // Emitted even when no file loaded, so bindings read the names again in either case.
    Q_EMIT registry::typography_bridge()->familyChanged();
}

} // namespace

TypographyBridge* typography_bridge_instance() {
    // Lives until the process ends; never deleted, so no engine outlives it.
    static TypographyBridge* bridge = new TypographyBridge();
    return bridge;
}

QString TypographyBridge::familyUI() const {
    return FAMILY_UI;
}

QString TypographyBridge::familyMono() const {
    return FAMILY_MONO;
}

namespace registry {

void setup() {
    load_fonts();
}

void configure_engine(QQmlEngine* engine) {
    const QString import_path = qml_paths::assets_qml();
    engine->addImportPath(import_path);
    register_qml_types();
    log().debug("QML import path added: %s", import_path);
}

TypographyBridge* typography_bridge() {
    return typography_bridge_instance();
}

bool is_mono_family(const QString& family) {
    // "JetBrains Mono" passes both tests, "DejaVu Sans Mono" only the second, and "Inter Variable"
    // neither, which makes it a UI family.
    return family.contains(QLatin1String("JetBrains"), Qt::CaseSensitive) ||
           family.contains(QLatin1String("mono"), Qt::CaseInsensitive);
}

QString family_ui() {
    return FAMILY_UI;
}

QString family_mono() {
    return FAMILY_MONO;
}

// Does not emit familyChanged(), so bindings that already read a name keep it until the next
// notification.
void reset_families() {
    FAMILY_UI = QString::fromLatin1(INITIAL_FAMILY_UI);
    FAMILY_MONO = QString::fromLatin1(INITIAL_FAMILY_MONO);
}

} // namespace registry
} // namespace spotwarden::ui
