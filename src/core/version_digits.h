#pragma once
// The one rule by which a piece of a version text becomes a number: its
// Unicode decimal digits, in order, without leading zeros ("0" when there are
// none). Numbers stay digit strings, so pieces of any length compare exactly.
// The control protocol's compatibility rule and the update check's version
// order both use it.

#include <QString>
#include <QStringView>

namespace spotwarden::core {

/// The decimal digits of `piece` without leading zeros, "0" when there are none.
QString version_piece_digits(QStringView piece);

/// Compares two results of version_piece_digits as numbers: <0, 0 or >0.
int compare_version_digits(const QString& a, const QString& b);

} // namespace spotwarden::core
