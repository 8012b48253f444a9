#include "core/version_digits.h"

#include <QChar>
#include <QList>

namespace spotwarden::core {

QString version_piece_digits(QStringView piece) {
    QString digits;
    for (const char32_t cp : piece.toUcs4()) {
        if (QChar::category(cp) != QChar::Number_DecimalDigit) {
            continue;
        }
        const int d = QChar::digitValue(cp);
        if (d < 0 || (digits.isEmpty() && d == 0)) {
            continue; // not a digit value, or a leading zero
        }
        digits += QChar(u'0' + d);
    }
    return digits.isEmpty() ? QStringLiteral("0") : digits;
}

int compare_version_digits(const QString& a, const QString& b) {
    // Both are free of leading zeros: the longer number is the greater one.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

} // namespace spotwarden::core
