import { configure } from "@testing-library/react";

// Waits for what the interface shows are bounds against a hang, not speed
// checks: on a busy machine a render can take seconds.
configure({ asyncUtilTimeout: 15_000 });
