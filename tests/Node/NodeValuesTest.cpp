/*
 * Holds the conversion of errors and values to dictionaries and text to exact results. An Error
 * goes through errorDictionary, whose filtered output must itself pass isValidJsonDocument;
 * argumentError builds its Error from the text locationPrefix returns. The tests share no state,
 * and texts are compared whole, so a changed space or indent fails.
 */
#include "Node/NodeValues.h"

#include <gtest/gtest.h>

#include <limits>

#include "Utils/EngineError.h"

namespace brevant::node {
namespace {

TEST(NodeValues, ErrorDictionaryCodeIsTheFailureReasonOrTheNumber) {
  const Value engine = errorDictionary(EngineError::unspecified("broke"));
  EXPECT_EQ(engine["code"], "EngineError_UnspecifiedError");
  EXPECT_EQ(engine["description"], "broke");
  EXPECT_EQ(engine["domain"], "com.tesmora.brevant.EngineError");
  EXPECT_TRUE(engine["userInfo"].is_object());

  // With no failure reason to name it, the code becomes decimal text, sign included: -50 gives
  // "-50".
  const Value plain = errorDictionary(Error("D", -50));
  EXPECT_EQ(plain["code"], "-50");
  EXPECT_EQ(plain["domain"], "D");
}

TEST(NodeValues, UserInfoKeepsTextsNumbersDictionariesAndTheUnderlyingError) {
  auto inner = std::make_shared<Error>("Inner", 7, Value{{"x", "y"}, {"arr", Value::array({1})}});
  const Error e("Outer", 1,
                Value{{"text", "t"},
                      {"num", 2.5},
                      {"list", Value::array({1, 2})},
                      {"nul", nullptr},
                      {"dict", {{"a", 1}, {"b", Value::array()}}}},
                inner);
  const Value info = errorDictionary(e)["userInfo"];
  EXPECT_EQ(info["text"], "t");
  EXPECT_EQ(info["num"], 2.5);
  // Arrays and nulls are dropped with their keys, not replaced by an empty value.
  EXPECT_FALSE(info.contains("list"));
  EXPECT_FALSE(info.contains("nul"));
  // The filter also runs inside nested dictionaries: b held an array, so only a is left.
  EXPECT_EQ(info["dict"], (Value{{"a", 1}}));
  const Value& u = info["UnderlyingError"];
  // Unlike the outer code, which is text, the underlying error's code stays a number.
  EXPECT_EQ(u["code"], 7);
  EXPECT_EQ(u["domain"], "Inner");
  EXPECT_EQ(u["userInfo"], (Value{{"x", "y"}}));
  EXPECT_TRUE(isValidJsonDocument(errorDictionary(e)));
}

TEST(NodeValues, JsonDocumentTest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value v;
    bool valid;
  } cases[] = {
      {Value{{"a", 1}}, true},
      {Value::array({1, "x", nullptr, true}), true},
      {Value("text"), false},  // not a document at the top
      {Value(3), false},
      {Value{{"x", nan}}, false},
      {Value{{"x", Value::array({std::numeric_limits<double>::infinity()})}}, false},
      {Value{{"b", Value::binary({1})}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidJsonDocument(c.v), c.valid) << c.v.dump();
}

TEST(NodeValues, DescriptionTexts) {
  EXPECT_EQ(describe(Value{{"x", std::numeric_limits<double>::quiet_NaN()}}), "{\n    x = nan;\n}");
  // Keys keep insertion order, since sorting would put data before event; only the text with a
  // space is quoted.
  EXPECT_EQ(describe(Value{{"event", "e"}, {"data", {{"k", "two words"}}}}),
            "{\n    event = e;\n    data = {\n        k = \"two words\";\n    };\n}");
  EXPECT_EQ(describe(Value::array({1, 0.1})), "(\n    1,\n    0.1\n)");
  // Each byte takes two hex digits, so 1 prints as 01.
  EXPECT_EQ(describe(Value{{"b", Value::binary({0xab, 1})}}), "{\n    b = {length = 2, bytes = 0xab01};\n}");
  EXPECT_EQ(describe(Value(nullptr)), "<null>");
}

TEST(NodeValues, ArgumentErrorAndLocation) {
  // The directories ahead of src/ are cut, so the text doesn't depend on where the tree was built.
  const std::string where = locationPrefix("/home/x/build/src/Node/NodeMain.cpp", 12);
  EXPECT_EQ(where, " src/Node/NodeMain.cpp (12) : ");
  const Error e = argumentError(where);
  EXPECT_EQ(e.domain(), "RecordingError_Unknown");
  EXPECT_EQ(e.code(), 1);
  EXPECT_EQ(e.localizedDescription(), where + "-");
  const Value d = errorDictionary(e);
  EXPECT_EQ(d["code"], "1");
  EXPECT_EQ(d["userInfo"], (Value{{"NSLocalizedDescription", where + "-"}}));
}

}  // namespace
}  // namespace brevant::node
