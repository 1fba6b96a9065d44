// Who may take the local interface's places, alone: the same rule on every platform.
// Under wine every process runs as one user, an administrator, so the Windows
// interface tests cannot show other users; this shows the rule they rely on.
#include <gtest/gtest.h>

#include <string>

#include "local_interface.hpp"
#include "places.hpp"

namespace quarneld {
namespace {

bool taken(Places& places, const std::string& user, bool privileged) { return places.take(user, privileged).empty(); }

// 6 places, 2 kept, 2 a user: the unprivileged stop at 4 in all and at 2 each; a
// privileged peer then takes what is left, and only a full house turns it away.
TEST(Places, KeptForPrivilegedPeersAndSharedByUsers) {
  ServerOptions options;
  options.max_connections = 6;
  options.kept_for_privileged = 2;
  options.per_user = 2;
  Places places(options);
  EXPECT_TRUE(taken(places, "uid 1000", false));
  EXPECT_TRUE(taken(places, "uid 1000", false));
  EXPECT_EQ(places.take("uid 1000", false), protocol::too_many_from_user_line(2));
  EXPECT_TRUE(taken(places, "uid 1001", false));
  EXPECT_TRUE(taken(places, "uid 1001", false));
  EXPECT_EQ(places.take("uid 1002", false), protocol::places_kept_line(6, 2));
  EXPECT_TRUE(taken(places, "uid 0", true));
  EXPECT_TRUE(taken(places, "uid 0", true));
  EXPECT_EQ(places.take("uid 0", true), protocol::too_many_connections_line(6));
  EXPECT_EQ(places.held(), 6u);

  // A place given back is free again: for a privileged peer, and for its user.
  places.give_back("uid 1000", false);
  EXPECT_TRUE(taken(places, "uid 0", true));
  places.give_back("uid 0", true);
  EXPECT_TRUE(taken(places, "uid 1000", false));
  EXPECT_EQ(places.take("uid 1002", false), protocol::too_many_connections_line(6));
}

// A peer that connects again and again is said in the log once a minute, with a count.
TEST(Places, TurnedAwayConnectionsAreSaidOnceAMinute) {
  Places places(ServerOptions{});
  const std::string answer = protocol::too_many_from_user_line(8);
  EXPECT_EQ(places.turned_away("nobody (uid 65534)", answer),
            "turned a connection from nobody (uid 65534) away, too many connections: "
            "quarneld takes at most 8 connections from one user; close one and try again");
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(places.turned_away("nobody (uid 65534)", answer), "") << i;
}

}  // namespace
}  // namespace quarneld
