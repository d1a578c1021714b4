// `drvhost check` on the status attributes of <Drv>: each setting that
// makes the status topic publish nothing is reported, a sound one is
// described.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ConfigCheck.h"

namespace
{

// Runs the text form of the check once per row of a table and compares the exit status and one
// piece of the report. Each row fills two gaps in a fixed configuration: the attributes of <Drv>
// and extra attributes of the one session, "plant". The parameterised test writes the file, runs
// the check, removes the file and then asserts, so the rows do not share state.
struct StatusCase {
    const char* name;
    const char* drv; // attributes of <Drv>
    const char* sessionExtra; // attributes added to session "plant"
    int status; // exit status of the check
    const char* finding; // a line the report holds
};

// The exit status is 0 for a sound file, 1 for a warning and 2 for an error. A StatusSession that
// names nothing ("plnt") gives 2, while an existing session that is disabled gives 1.
const StatusCase kCases[] = {
    { "Sound", "StatusTopic=\"gw/1\" StatusSession=\"plant\" StatusInterval=\"10\"", "", 0,
        "status: 'gw/1/state' retained through session 'plant', counters on 'gw/1/counters' every 10 s" },
    { "FirstSessionByDefault", "StatusTopic=\"gw/1\" StatusInterval=\"0\"", "", 0,
        "status: 'gw/1/state' retained through session 'plant', no counters documents" },
    { "UnknownSession", "StatusTopic=\"gw/1\" StatusSession=\"plnt\"", "", 2,
        "error: Drv (line 1): StatusSession 'plnt' names no session: no status topic is published" },
    { "Wildcard", "StatusTopic=\"gw/#\"", "", 2, "StatusTopic 'gw/#' holds a wildcard" },
    { "IdleSession", "StatusTopic=\"gw/1\"", "Enable=\"0\"", 1,
        "the status session 'plant' never runs: no status topic is published" },
    { "OwnWill", "StatusTopic=\"gw/1\"", "LastWillTopic=\"w/p\"", 1,
        "its LastWillTopic 'w/p' is not set, the status \"offline\" is its will" },
    { "SessionWithoutTopic", "StatusSession=\"plant\"", "", 1,
        "warning: Drv (line 1): StatusSession without StatusTopic: no status topic is published" },
    { "IntervalWithoutTopic", "StatusInterval=\"5\"", "", 1, "StatusInterval without StatusTopic" },
    { "Summary", "SummaryInterval=\"15\"", "", 0, "a summary line per session every 15 min and at stop" },
    { "SummaryMisspelt", "SummaryIntervall=\"15\"", "", 1, "SummaryInterval" },
};

class CheckStatus : public testing::TestWithParam<StatusCase>
{
};

TEST_P(CheckStatus, Reports)
{
    const StatusCase& c = GetParam();
    char tmpl[] = "/tmp/cfgcheck-status-XXXXXX";
    // mkstemp creates the file and opens it. Just the unique name is wanted here, so the
    // descriptor is closed and the stream below rewrites the file.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = tmpl;
    std::ofstream(path) << "<Options><Drv DefaultQuality=\"64\" " << c.drv
                        << "/>\n<BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\"/></BrokerList>"
                           "<SessionList><Session Name=\"plant\" Broker=\"B\" Direction=\"PUB\" Topic=\"out/p\" "
                        << c.sessionExtra
                        << "/></SessionList><Tags><Tag Name=\"v\" Session=\"plant\" JSONPath=\"v\"/></Tags>"
                           "</Options>";
    std::ostringstream out;
    std::ostringstream err;
    const int status = runConfigCheck(path, false, out, err);
    std::remove(path.c_str());
    // err is printed on a mismatch too, as a file that cannot be used may be explained there.
    EXPECT_EQ(status, c.status) << out.str() << err.str();
    EXPECT_NE(out.str().find(c.finding), std::string::npos) << out.str();
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Drv, CheckStatus, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

} // namespace
