// The data files of the vocabulary's tests: one case a line, three
// tab-separated fields, "#" lines and empty lines left out.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tsv_rows {

struct row {
    int line;
    std::string conversion, key, value;
};

// The rows of the file (named in failures by its short name).
inline std::vector<row> load(const std::string& path, const std::string& name) {
    std::ifstream f(path);
    std::vector<row> rows;
    std::string text;
    int n = 0;
    while (std::getline(f, text)) {
        ++n;
        if (text.empty() || text[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream s(text);
        std::string field;
        while (std::getline(s, field, '\t')) fields.push_back(field);
        if (fields.size() != 3) {
            ADD_FAILURE() << name << ":" << n << ": three fields wanted";
            continue;
        }
        rows.push_back({n, fields[0], fields[1], fields[2]});
    }
    return rows;
}

}  // namespace tsv_rows
