#pragma once
// Text forms of JSON values and the JSON request body of the web service.

#include <QJsonValue>
#include <QString>
#include <utility>
#include <vector>

namespace quorvex::ui {

using Fields = std::vector<std::pair<QString, QString>>;

// The natural text of a JSON value: a string unchanged, a number in its
// shortest decimal form (8444 -> "8444", 2.5 -> "2.5"), true/false/null as
// words, arrays and objects as compact JSON. An absent value gives "null".
QString jsonText(const QJsonValue& value);

// A JSON object of the fields in the given order, every value a string, UTF-8.
QByteArray jsonObjectOfStrings(const Fields& fields);

// Shortest decimal form with at least one digit after the point (5 -> "5.0").
QString decimalText(double value);

}  // namespace quorvex::ui
