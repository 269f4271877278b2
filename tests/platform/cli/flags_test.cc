/*
 * Exercises the flag set on its own: parsing long, short and combined flags into the variables the
 * definitions return, positionals and the '--' position, error texts, and deprecation notices. It
 * also covers the help listing's layout and wrapping, typed getters, one flag shared by two sets,
 * and the duration parser. Most tests build a fresh Fixture per case because Parse writes into
 * those variables and records which flags changed. Expected error texts keep the wording of Go's
 * strconv, time and CSV parsers, as the strings show.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/cli/duration.h"
#include "platform/cli/flags.h"

namespace {

using std::chrono::nanoseconds;

// A flag set like a typical command's.
struct Fixture {
  // fs is declared first so it exists before the members below, which are initialised in
  // declaration order by calling it.
  cli::FlagSet fs{"tool"};
  // Each definition returns a pointer to the flag's storage, which Parse then writes.
  std::string* output = fs.StringP("output", "o", "table", "Output format");
  bool* verbose = fs.BoolP("verbose", "v", false, "verbose");
  bool* all = fs.BoolP("all", "a", false, "all");
  int64_t* count = fs.IntP("count", "c", 0, "count");
  int32_t* cpus = fs.Int32("cpus", 2, "Number of CPUs");
  nanoseconds* timeout = fs.Duration("timeout", std::chrono::minutes(30), "Overall timeout");
  std::vector<std::string>* tags = fs.StringSlice("tags", {}, "Tags");
  std::vector<std::string>* arr = fs.StringArrayP("arr", "", {}, "array");
  // A count flag adds one per occurrence, so -VVV gives 3.
  int64_t* vv = fs.CountP("vv", "V", "count flag");
};

TEST(FlagParse, ValuesAndPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    bool verbose, all;
    int64_t count;
    std::vector<std::string> positionals;
    int argsLenAtDash;
  };
  // argsLenAtDash is the number of positionals before '--', or -1 without one; for 'a -- -v' it is
  // 1. Integers accept 0x, 0o, a leading 0 (octal), 0b and single underscores, so 0x10 is 16 and
  // 017 is 15. In -vc3 the c takes the rest of the word, 3. A lone '-' and an empty word are
  // positionals.
  std::vector<Case> cases = {
      {{"--output=json"}, "json", false, false, 0, {}, -1},
      {{"--output", "json"}, "json", false, false, 0, {}, -1},
      {{"--output="}, "", false, false, 0, {}, -1},
      {{"--output", "-v"}, "-v", false, false, 0, {}, -1},  // the next word is taken whatever it is
      {{"-o", "json"}, "json", false, false, 0, {}, -1},
      {{"-ojson"}, "json", false, false, 0, {}, -1},
      {{"-o=json"}, "json", false, false, 0, {}, -1},
      {{"-va"}, "table", true, true, 0, {}, -1},
      {{"-vc3"}, "table", true, false, 3, {}, -1},
      {{"-vao", "yaml"}, "yaml", true, true, 0, {}, -1},
      {{"-v=false"}, "table", false, false, 0, {}, -1},
      {{"--verbose", "false"}, "table", true, false, 0, {"false"}, -1},  // bools never take the next word
      {{"--verbose=false"}, "table", false, false, 0, {}, -1},
      {{"a", "-v", "b"}, "table", true, false, 0, {"a", "b"}, -1},
      {{"a", "--", "-v"}, "table", false, false, 0, {"a", "-v"}, 1},
      {{"-", ""}, "table", false, false, 0, {"-", ""}, -1},
      {{"-c", "0x10", "--count=-0x10"}, "table", false, false, -16, {}, -1},
      {{"--count=0o17"}, "table", false, false, 15, {}, -1},
      {{"--count=017"}, "table", false, false, 15, {}, -1},
      {{"--count=0b11"}, "table", false, false, 3, {}, -1},
      {{"--count=1_000"}, "table", false, false, 1000, {}, -1},
      {{"--count=+5"}, "table", false, false, 5, {}, -1},
      {{"-o", "a", "-o", "b"}, "b", false, false, 0, {}, -1},
  };
  for (const auto& c : cases) {
    Fixture f;
    errors::Error err = f.fs.Parse(c.args);
    // The trace names the case, since one loop covers all of them and ASSERT stops at the first
    // failing one.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(*f.output, c.output);
    EXPECT_EQ(*f.verbose, c.verbose);
    EXPECT_EQ(*f.all, c.all);
    EXPECT_EQ(*f.count, c.count);
    EXPECT_EQ(f.fs.Args(), c.positionals);
    EXPECT_EQ(f.fs.ArgsLenAtDash(), c.argsLenAtDash);
  }
}

TEST(FlagParse, BoolSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    ASSERT_FALSE(f.fs.Parse({std::string("--verbose=") + t}));
    EXPECT_TRUE(*f.verbose) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    *f.verbose = true;
    // verbose was set true first, so each false spelling is seen to change it.
    ASSERT_FALSE(f.fs.Parse({std::string("--verbose=") + t}));
    EXPECT_FALSE(*f.verbose) << t;
  }
}

TEST(FlagParse, SlicesArraysCountsAndDurations) {
  Fixture f;
  // --tags splits on commas and appends (x,y then z gives three), --arr keeps each value whole,
  // -VVV counts 3, and 1h30m is 90 minutes.
  ASSERT_FALSE(f.fs.Parse({"--tags=x,y", "--tags", "z", "--arr", "a,b", "--arr=c", "-VVV", "--timeout", "1h30m"}));
  EXPECT_EQ(*f.tags, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(*f.arr, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(*f.vv, 3);
  EXPECT_EQ(*f.timeout, std::chrono::minutes(90));
  EXPECT_TRUE(f.fs.Changed("tags"));
  EXPECT_FALSE(f.fs.Changed("output"));

  Fixture g;
  // Quotes group a comma into one item, as in CSV.
  ASSERT_FALSE(g.fs.Parse({"--tags=\"a,b\",c"}));
  EXPECT_EQ(*g.tags, (std::vector<std::string>{"a,b", "c"}));
  Fixture h;
  *h.tags = {"default"};
  // An empty value leaves the list empty, dropping the earlier contents.
  ASSERT_FALSE(h.fs.Parse({"--tags="}));
  EXPECT_TRUE(h.tags->empty());
}

TEST(FlagParse, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Messages quote the rest of the word from the bad letter, so -vxa reports -xa. In -cv the c
  // takes 'v' as its value; ' 1' is not trimmed; 1__0 has a doubled underscore. --cpus is 32-bit,
  // so 2147483648, one past its maximum, is out of range. The CSV errors give a line and column.
  std::vector<Case> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vxa"}, "unknown shorthand flag: 'x' in -xa"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-vo"}, "flag needs an argument: 'o' in -o"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-c", "abc"}, "invalid argument \"abc\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"-cv"}, "invalid argument \"v\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"v\": invalid syntax"},
      {{"--count= 1"}, "invalid argument \" 1\" for \"-c, --count\" flag: strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {{"--count=1__0"}, "invalid argument \"1__0\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {{"--cpus=99999999999"},
       "invalid argument \"99999999999\" for \"--cpus\" flag: strconv.ParseInt: parsing \"99999999999\": value out of range"},
      {{"--cpus=2147483648"},
       "invalid argument \"2147483648\" for \"--cpus\" flag: strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {{"--verbose=abc"}, "invalid argument \"abc\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"abc\": invalid syntax"},
      {{"--timeout=abc"}, "invalid argument \"abc\" for \"--timeout\" flag: time: invalid duration \"abc\""},
      {{"--tags=a\"b"},
       "invalid argument \"a\\\"b\" for \"--tags\" flag: parse error on line 1, column 2: bare \" in non-quoted-field"},
      {{"--tags=\"ab"},
       "invalid argument \"\\\"ab\" for \"--tags\" flag: parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    Fixture f;
    errors::Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.Message(), c.want);
  }
  Fixture f;
  // The negative end of the 32-bit range, -2147483648, is accepted.
  ASSERT_FALSE(f.fs.Parse({"--cpus=-2147483648"}));
  EXPECT_EQ(*f.cpus, INT32_MIN);
}

TEST(FlagParse, DeprecationWarningsAndHelp) {
  cli::FlagSet fs("tool");
  fs.Bool("old", false, "old flag");
  fs.BoolP("sd", "s", false, "shorthand deprecated");
  ASSERT_FALSE(fs.MarkDeprecated("old", "use --new instead"));
  ASSERT_FALSE(fs.MarkShorthandDeprecated("sd", "use --sd"));
  std::ostringstream out;
  fs.SetOutput(&out);
  // Each deprecated use prints its notice to the output set above; parsing still succeeds.
  ASSERT_FALSE(fs.Parse({"--old", "-s"}));
  EXPECT_EQ(out.str(),
            "Flag --old has been deprecated, use --new instead\n"
            "Flag shorthand -s has been deprecated, use --sd\n");
  // The deprecated --old is left out of the listing, and --sd is listed without its deprecated -s.
  EXPECT_EQ(fs.FlagUsages(), "      --sd   shorthand deprecated\n");

  out.str("");
  errors::Error err = fs.Parse({"--help"});
  // --help is not a defined flag, yet it returns ErrHelp and prints the usage heading and listing
  // to the same output.
  EXPECT_TRUE(errors::Is(err, cli::ErrHelp()));
  EXPECT_EQ(out.str(), "Usage of tool:\n      --sd   shorthand deprecated\n");
}

TEST(FlagParse, InterspersedOff) {
  Fixture f;
  f.fs.SetInterspersed(false);
  // With interspersing off, parsing stops at the first positional, so -a after 'a' stays a
  // positional and all stays false.
  ASSERT_FALSE(f.fs.Parse({"-v", "a", "-a"}));
  EXPECT_TRUE(*f.verbose);
  EXPECT_FALSE(*f.all);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"a", "-a"}));
}

TEST(FlagUsages, ListingLayout) {
  // The listing of the reference sample: sorted, aligned, defaults shown per type.
  cli::FlagSet fs("x");
  fs.StringSlice("arch", {"amd64", "arm64"}, "Architectures");
  fs.Bool("color", true, "Colorize output");
  fs.Int32("cpus", 2, "Number of CPUs");
  fs.BoolP("force", "f", false, "Overwrite existing files");
  fs.String("log-level", "", "Log level: debug,\ninfo, warn or error");
  fs.String("nousage", "v", "");
  fs.StringP("output", "o", "table", "Output format");
  fs.Int("retries", 0, "Retry count");
  fs.StringSlice("tag", {}, "Tag to apply (repeatable)");
  fs.Duration("timeout", std::chrono::minutes(30), "Overall timeout");
  fs.String("secret", "", "hidden");
  ASSERT_FALSE(fs.MarkHidden("secret"));
  // Flags are sorted by long name, with descriptions aligned three spaces after the widest
  // name-and-type column, here '--log-level string'. Defaults that are false, empty or zero
  // (force, log-level, retries, tag) are left out, and the hidden secret is absent. The second
  // line of log-level's usage is indented to the description column, and nousage, having no usage,
  // shows its default after a lone space.
  EXPECT_EQ(fs.FlagUsages(),
            "      --arch strings       Architectures (default [amd64,arm64])\n"
            "      --color              Colorize output (default true)\n"
            "      --cpus int32         Number of CPUs (default 2)\n"
            "  -f, --force              Overwrite existing files\n"
            "      --log-level string   Log level: debug,\n"
            "                           info, warn or error\n"
            "      --nousage string      (default \"v\")\n"
            "  -o, --output string      Output format (default \"table\")\n"
            "      --retries int        Retry count\n"
            "      --tag strings        Tag to apply (repeatable)\n"
            "      --timeout duration   Overall timeout (default 30m0s)\n");
}

TEST(FlagUsages, TypeWordsMarkersAndQuoting) {
  struct Case {
    std::function<void(cli::FlagSet&)> define;
    std::string want;
  };
  // Backticks in the usage name the value word and are removed ('path'), while a lone backtick
  // stays. NoOptDefVal is shown as [="dflt"]. Slice items are quoted when they hold a comma or
  // start with a space, and a zero duration shows no default.
  std::vector<Case> cases = {
      {[](cli::FlagSet& fs) { fs.StringP("optional", "p", "", "optional string")->clear(); fs.Lookup("optional")->NoOptDefVal = "dflt"; },
       "  -p, --optional string[=\"dflt\"]   optional string\n"},
      {[](cli::FlagSet& fs) { fs.CountP("vv", "V", "count flag"); }, "  -V, --vv count   count flag\n"},
      {[](cli::FlagSet& fs) { fs.StringArrayP("arr", "", {"x y", "z"}, "array"); },
       "      --arr stringArray   array (default [x y,z])\n"},
      {[](cli::FlagSet& fs) { fs.String("quoted", "has \"quote\" and \t tab", "a `path` to use"); },
       "      --quoted path   a path to use (default \"has \\\"quote\\\" and \\t tab\")\n"},
      {[](cli::FlagSet& fs) { fs.StringSlice("q", {"a,b", " c"}, "csv"); },
       "      --q strings   csv (default [\"a,b\",\" c\"])\n"},
      // Any leading Unicode space quotes the field, as Go's unicode.IsSpace
      // decides (NBSP, U+2002, U+3000); U+200B is no space.
      {[](cli::FlagSet& fs) { fs.StringSlice("u", {"\u00a0a", "\u2002b", "\u3000c", "\u200bd"}, "csv"); },
       "      --u strings   csv (default [\"\u00a0a\",\"\u2002b\",\"\u3000c\",\u200bd])\n"},
      {[](cli::FlagSet& fs) { fs.Float64P("ratio", "r", 1.5, "ratio"); }, "  -r, --ratio float   ratio (default 1.5)\n"},
      {[](cli::FlagSet& fs) { fs.Duration("zero", nanoseconds(0), "no default shown"); },
       "      --zero duration   no default shown\n"},
      {[](cli::FlagSet& fs) { fs.Bool("lone", false, "a lone ` quote"); }, "      --lone   a lone ` quote\n"},
  };
  for (const auto& c : cases) {
    cli::FlagSet fs("x");
    c.define(fs);
    EXPECT_EQ(fs.FlagUsages(), c.want);
  }
}

TEST(FlagUsages, Wrapping) {
  cli::FlagSet fs("x");
  fs.String("name", "", "one two three four five six seven eight nine ten eleven twelve thirteen");
  // Lines break between words, and continuation lines are indented to the description column.
  EXPECT_EQ(fs.FlagUsagesWrapped(60),
            "      --name string   one two three four five six\n"
            "                      seven eight nine ten eleven\n"
            "                      twelve thirteen\n");
}

TEST(FlagSet, GettersAndSharedFlags) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"-o", "json", "--cpus", "4"}));
  EXPECT_EQ(*f.fs.GetString("output"), "json");
  EXPECT_EQ(*f.fs.GetInt32("cpus"), 4);
  // A getter of the wrong type, or for an unknown name, returns an error instead of a value.
  EXPECT_EQ(f.fs.GetBool("output").error().Message(), "trying to get bool value of flag of type string");
  EXPECT_EQ(f.fs.GetString("nope").error().Message(), "flag accessed but not defined: nope");

  // A flag added to a second set is the same object: setting it in one shows in the other.
  cli::FlagSet other("other");
  // LookupShared hands out the flag itself, so parsing other writes the variable f.output points
  // to.
  other.AddFlag(f.fs.LookupShared("output"));
  ASSERT_FALSE(other.Parse({"--output=yaml"}));
  EXPECT_EQ(*f.output, "yaml");
  // Set on an unknown name reports it with a single dash.
  EXPECT_EQ(f.fs.Set("nope", "1").Message(), "no such flag -nope");
}

TEST(Duration, ParseLikeGo) {
  struct Ok {
    const char* in;
    int64_t ns;
  };
  // Fractions apply to their own unit (1.5h is 5400 s), µs and us both mean micro, and a sign may
  // lead. 2562047h47m16.854775807s is exactly INT64_MAX nanoseconds, the largest value.
  for (const Ok& c : std::vector<Ok>{{"0", 0},
                                     {"1h30m", 5400000000000},
                                     {"1.5h", 5400000000000},
                                     {".5s", 500000000},
                                     {"+5s", 5000000000},
                                     {"-1.5s", -1500000000},
                                     {"1µs", 1000},
                                     {"2us3ns", 2003},
                                     {"100.000001ms", 100000001},
                                     {"2562047h47m16.854775807s", INT64_MAX}}) {
    auto r = cli::ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* want;
  };
  // A unit is required except for 0, and no exponent is read (1e3s fails at e). Values beyond the
  // int64 nanosecond range are invalid, and a non-UTF-8 byte is shown escaped.
  for (const Bad& c : std::vector<Bad>{{"abc", "time: invalid duration \"abc\""},
                                       {"", "time: invalid duration \"\""},
                                       {"1d", "time: unknown unit \"d\" in duration \"1d\""},
                                       {"5", "time: missing unit in duration \"5\""},
                                       {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
                                       {".s", "time: invalid duration \".s\""},
                                       {"9999999999h", "time: invalid duration \"9999999999h\""},
                                       {"1\xff", "time: unknown unit \"\\xff\" in duration \"1\\xff\""}}) {
    auto r = cli::ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
