/*
 * Turns JSON values into plain text and builds a flat JSON object by hand, since QJsonObject sorts
 * its keys and the given field order must survive.
 */
#include "ui/core/json_text.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <cmath>

namespace quorvex::ui {
namespace {

QByteArray quoted(const QString& text) {
  // The array form gives the standard escaping; its brackets are dropped.
  QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

QString numberText(double number) {
  // Whole numbers below 2^53 are exact in a double and fit qint64, so they are written with all
  // digits and no exponent. NaN fails isfinite first; fractions and larger values take the
  // shortest form below.
  if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.007199254740992e15) {
    return QString::number(static_cast<qint64>(number));
  }
  return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

}  // namespace

QString jsonText(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double:
      return numberText(value.toDouble());
    case QJsonValue::Bool:
      return value.toBool() ? "true" : "false";
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      break;
  }
  return "null";
}

QByteArray jsonObjectOfStrings(const Fields& fields) {
  QByteArray body = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) body += ",";
    first = false;
    body += quoted(key) + ":" + quoted(value);
  }
  return body + "}";
}

QString decimalText(double value) {
  QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
  // A bare whole number gets its point here: 5 prints as 5 and becomes 5.0, while 2.5, exponent
  // forms such as 1e+20, NaN and infinity stay as they are.
  if (std::isfinite(value) && !text.contains('.') && !text.contains('e')) text += ".0";
  return text;
}

}  // namespace quorvex::ui
