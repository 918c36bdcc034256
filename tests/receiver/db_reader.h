// Reading the receiver's SQLite database back in tests: each row as a JSON
// object (INTEGER and REAL as numbers, TEXT as strings, NULL as null).
// Opens the file read-only; failures are test failures.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestro::testing {

// A stored value against its JSON form in the recorded call, where 64-bit
// integers are strings.
inline bool SameValue(const nlohmann::json& stored, const nlohmann::json& sent) {
  if (stored == sent) return true;
  return stored.is_number_integer() && sent.is_string() &&
         std::to_string(stored.get<int64_t>()) == sent.get<std::string>();
}

class DbReader {
 public:
  explicit DbReader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~DbReader() { sqlite3_close_v2(db_); }
  DbReader(const DbReader&) = delete;
  DbReader& operator=(const DbReader&) = delete;

  std::vector<nlohmann::json> Rows(const std::string& sql) const {
    std::vector<nlohmann::json> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      nlohmann::json row = nlohmann::json::object();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        std::string name = sqlite3_column_name(stmt, i);
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            row[name] = sqlite3_column_int64(stmt, i);
            break;
          case SQLITE_FLOAT:
            row[name] = sqlite3_column_double(stmt, i);
            break;
          case SQLITE_NULL:
            row[name] = nullptr;
            break;
          default:
            row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                    sqlite3_column_bytes(stmt, i));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The column names of `table`, in order.
  std::vector<std::string> Columns(const std::string& table) const {
    std::vector<std::string> out;
    for (const auto& row : Rows("PRAGMA table_info(\"" + table + "\")")) {
      out.push_back(row["name"]);
    }
    return out;
  }

  int64_t Count(const std::string& table, const std::string& where = "1") const {
    auto rows = Rows("SELECT count(*) AS n FROM \"" + table + "\" WHERE " + where);
    return rows.empty() ? -1 : rows[0]["n"].get<int64_t>();
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vestro::testing
