// The reader of WebDAV multistatus replies against the replies servers send and hostile ones.
#include <gtest/gtest.h>

#include "sync/store/webdav_multistatus.h"

namespace pelmar {
namespace {

TEST(Multistatus, ReadsCollectionsAndSizesWhateverThePrefix)
{
    const std::string reply = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:lp1="DAV:">
<D:response><D:href>/dav/store/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/dav/store/zone%20a.json</D:href><D:propstat><D:prop><lp1:resourcetype/>
<lp1:getcontentlength>42</lp1:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
<D:propstat><D:prop><D:quota-available-bytes/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>
<!-- a comment --></D:multistatus>)";
    auto entries = parseMultistatus(reply);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE(entries.value()[0].isCollection);
    EXPECT_FALSE(entries.value()[1].isCollection);
    EXPECT_EQ(entries.value()[1].size, 42u);
    EXPECT_EQ(hrefPath(entries.value()[1].href), "/dav/store/zone a.json");
    EXPECT_EQ(hrefPath("https://cloud.example.org/remote.php/a%2Fb"), "/remote.php/a/b");
    EXPECT_EQ(hrefPath("/a%zz"), std::nullopt);
}

TEST(Multistatus, RefusesRepliesThatAreCutOrHostile)
{
    const char *cases[] = {
        "",
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href>",
        "<D:multistatus><D:response><D:href>/a</D:response></D:multistatus>",
        "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><D:multistatus>&a;</D:multistatus>",
        "<D:multistatus><D:response><D:href>&bogus;</D:href></D:response></D:multistatus>",
        "<D:multistatus><D:response><D:propstat/></D:response></D:multistatus>",
        "<html><body>Login</body></html>",
    };
    for (const char *reply : cases) {
        SCOPED_TRACE(reply);
        EXPECT_FALSE(parseMultistatus(reply));
    }
    std::string deep = "<D:multistatus>";
    for (int i = 0; i < 100; ++i)
        deep += "<x>";
    EXPECT_FALSE(parseMultistatus(deep));
    std::string many = "<D:multistatus>";
    for (int i = 0; i < 20; ++i)
        many += "<D:response><D:href>/a" + std::to_string(i) + "</D:href></D:response>";
    many += "</D:multistatus>";
    EXPECT_TRUE(parseMultistatus(many, 20));
    EXPECT_FALSE(parseMultistatus(many, 19));
}

} // namespace
} // namespace pelmar
