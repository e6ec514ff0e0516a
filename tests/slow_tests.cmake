# Read by ctest after the tests that gtest_discover_tests found: the
# black-box tests that take more than about 10 s on two cores, most of them
# waiting out a time limit of the server's or the client's, are labelled slow
# too, so that `ctest -LE slow` leaves them out while one works on the code.
# A name that matches no test is passed over in silence: rename it here with
# its test.
set_tests_properties(
  ClientNetworkFailure.PromptCutShortTimesOutWithoutTimeoutOption
  Conversation.AClientSilentForAMinuteIsLetGoOneThatPausesIsServed
  Counting.CountsThatWaitForATurnHoldNoThreadsAndLeaveWithTheirClients
  Counting.LargeCountsTakeNoMoreCoresThanThereAreAndSmallOnesGoAhead
  Counting.ManyLargeCountsAtOnceHoldAFixedBudgetOfMemory
  Fairness.ANewcomerGetsInWhenTheSourceHoldingTheMostIsCountingAndAllOthersIdle
  Load.AfterManyConversationsThreadsDescriptorsAndMemoryReturnToIdle
  Notify.StatusWhenItChangesAndTheWatchdogAtHalfItsInterval
  SocketActivation.AStopCutsShortWhatOutlastsItsBound
  PROPERTIES LABELS "server;slow")
