#include "platform/json_text.h"

#include <sstream>

namespace VORN {

std::unique_ptr<Json::StreamWriter> NewCompactJsonWriter() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // The texts are Latin-1 and the endpoint reads them as such (see the
    // request's charset); UTF-8 decoding would mangle them.
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

std::string JsonText(const Json::Value& value) {
    std::ostringstream out;
    NewCompactJsonWriter()->write(value, &out);
    return out.str();
}

}  // namespace VORN
