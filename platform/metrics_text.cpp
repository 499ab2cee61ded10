/*
 * Builds the text of one metric family: the HELP line with the help escaped without quotes, the
 * TYPE line, then one line per sample with its label values escaped with quotes. A sample without
 * labels gets no braces, so it reads as just the name, a space and the value, e.g. "jobs 3".
 */
#include "platform/metrics_text.h"

namespace VORN {

namespace {

// Help text escapes backslash and line feed; a label value also the double
// quote that ends it.
std::string Escaped(const std::string& text, bool quote) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void AppendMetricFamily(std::string* out, const std::string& name, const std::string& type,
                        const std::string& help, const std::vector<MetricSample>& samples) {
    *out += "# HELP " + name + " " + Escaped(help, false) + "\n";
    *out += "# TYPE " + name + " " + type + "\n";
    for (const MetricSample& sample : samples) {
        *out += name;
        if (!sample.labels.empty()) {
            *out += "{";
            for (std::size_t i = 0; i < sample.labels.size(); ++i) {
                // The comma goes before every label but the first, so the list never ends in one:
                // {a="1",b="2"}.
                if (i > 0) *out += ",";
                *out += sample.labels[i].first + "=\"" + Escaped(sample.labels[i].second, true) + "\"";
            }
            *out += "}";
        }
        *out += " " + std::to_string(sample.value) + "\n";
    }
}

}  // namespace VORN
