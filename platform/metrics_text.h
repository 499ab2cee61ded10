#pragma once
// The Prometheus text exposition format (version 0.0.4), as the node
// exporter's textfile collector reads it.

#include <string>
#include <utility>
#include <vector>

namespace VORN {

struct MetricSample {
    std::vector<std::pair<std::string, std::string>> labels;  // name, value (UTF-8)
    long long value = 0;
};

// Appends one metric family to *out: its HELP and TYPE lines, then one line
// per sample, label values and help escaped as the format wants. Cannot
// fail; name, type and label names must already be valid in the format.
void AppendMetricFamily(std::string* out, const std::string& name, const std::string& type,
                        const std::string& help, const std::vector<MetricSample>& samples);

}  // namespace VORN
