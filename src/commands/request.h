#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/answer_text.h"

namespace vrel {

// Answers one page request exactly once. `json_text` is compact JSON: the result on success;
// on failure an AppError object, or a JSON string with the shell's own error text.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) noexcept = 0;
  virtual void reject(std::string json_text) noexcept = 0;

  // A success answer written in place: `start_answer` gives the text the JSON value is appended
  // to (whatever the responder sends before it), `finish_answer` sends it as it stands, so a
  // long list is written once and never copied on its way out.
  virtual AnswerText start_answer() { return {}; }
  virtual void finish_answer(AnswerText text) noexcept { resolve(std::string(text.view())); }
};

// One request from the page as the shell hands it over.
struct Request {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
  std::shared_ptr<Responder> responder;
};

}  // namespace vrel
