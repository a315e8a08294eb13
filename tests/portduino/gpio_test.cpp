/*
 * Exercises the global pin table through the Arduino calls: binding, reading, writing and
 * interrupt actions. A test sets the level on a LinePin, and a refresh or digitalRead() fetches
 * it, compares it with the level seen before and runs the attached action if the mode matches. The
 * table and the counter `s_fired` outlive a single test, so the fixture resets them around each
 * one.
 */
#include "PortduinoGPIO.h"

#include <gtest/gtest.h>

namespace {

int s_fired = 0;
void countAction() { s_fired++; }

// A device line the test drives directly.
class LinePin : public GPIOPin {
public:
  LinePin(pin_size_t n, const char* name) : GPIOPin(n, name, true) {}
  PinStatus readPinHardware() override { return line; }
  // Counts the call, then lets the base class do its part, so that the pin behaves as it would
  // without the counter.
  void writePin(PinStatus level) override {
    writes++;
    GPIOPin::writePin(level);
  }
  PinStatus line = LOW;
  int writes = 0;
};

class Gpio : public ::testing::Test {
protected:
  void SetUp() override {
    gpioInit();
    s_fired = 0;
  }
  void TearDown() override {
    // Pins bound by a test are locals of its body and are gone by now, so the table must drop its
    // pointers to them.
    gpioInit();
    EXPECT_EQ(gpioBoundCount(), 0);
  }
};

TEST_F(Gpio, TableStartsUnboundAndBindsByNumber) {
  EXPECT_EQ(gpioBoundCount(), 0);
  EXPECT_FALSE(gpioAnyBound());
  LinePin p(4, "DIO1");
  ASSERT_TRUE(gpioBind(&p));
  EXPECT_TRUE(gpioAnyBound());
  EXPECT_EQ(gpioPin(4), &p);
  EXPECT_TRUE(gpioIsBound(4));
  EXPECT_EQ(gpioBoundCount(), 1);

  digitalWrite(4, HIGH);
  EXPECT_EQ(p.writes, 1);
  p.line = HIGH;
  EXPECT_EQ(digitalRead(4), HIGH);

  // Rebinding the same number replaces the object.
  LinePin q(4, "OTHER");
  ASSERT_TRUE(gpioBind(&q));
  EXPECT_EQ(gpioPin(4), &q);
  EXPECT_EQ(gpioBoundCount(), 1);
}

TEST_F(Gpio, NumbersOutsideTheTableAreRefusedAndTouchNothing) {
  for (int n : {64, 65, 200, 255}) {
    LinePin p(static_cast<pin_size_t>(n), "FAR");
    EXPECT_FALSE(gpioBind(&p)) << n;
    EXPECT_EQ(gpioPin(static_cast<pin_size_t>(n)), nullptr);
    digitalWrite(static_cast<pin_size_t>(n), HIGH);
    attachInterrupt(static_cast<pin_size_t>(n), countAction, RISING);
    pinMode(static_cast<pin_size_t>(n), OUTPUT);
    EXPECT_EQ(digitalRead(static_cast<pin_size_t>(n)), LOW);
    EXPECT_EQ(p.writes, 0);
  }
  EXPECT_EQ(gpioBoundCount(), 0);
  EXPECT_FALSE(gpioAnyBound());
  // Catches a number that wrapped into the table, such as 64 landing on pin 0: the action would
  // then hang on a valid pin.
  for (int i = 0; i < NUM_GPIOS; ++i) EXPECT_FALSE(gpioPin(static_cast<pin_size_t>(i))->hasInterrupt());
  gpioRefreshInterruptPins();
  EXPECT_EQ(s_fired, 0);
}

TEST_F(Gpio, RefreshRunsActionOnMatchingEdgesOnly) {
  struct Case { PinStatus mode; PinStatus seq[4]; int fired; };
  // A pin starts LOW. RISING fires on the first and last level of its row, FALLING on the second,
  // CHANGE on levels 1, 2 and 4. HIGH is a level, not an edge, so it fires at every refresh that
  // finds the line high, three times here.
  const Case cases[] = {
      {RISING, {HIGH, HIGH, LOW, HIGH}, 2},
      {FALLING, {HIGH, LOW, LOW, HIGH}, 1},
      {CHANGE, {HIGH, LOW, LOW, HIGH}, 3},
      {HIGH, {HIGH, HIGH, LOW, HIGH}, 3},
  };
  for (const Case& c : cases) {
    // The pin of the previous round has left scope while still bound, so the table is reset before
    // a new one goes in.
    gpioInit();
    s_fired = 0;
    LinePin p(7, "IRQ");
    gpioBind(&p);
    attachInterrupt(7, countAction, c.mode);
    for (PinStatus level : c.seq) {
      p.line = level;
      gpioRefreshInterruptPins();
    }
    EXPECT_EQ(s_fired, c.fired) << "mode " << c.mode;
    detachInterrupt(7);
    // A fall and a rise follow, which would fire in each of the four modes if the action were
    // still attached.
    p.line = LOW;
    gpioRefreshInterruptPins();
    p.line = HIGH;
    gpioRefreshInterruptPins();
    EXPECT_EQ(s_fired, c.fired);
  }
}

TEST_F(Gpio, DigitalReadRefreshesLikeTheLoop) {
  LinePin p(3, "BUSY");
  gpioBind(&p);
  attachInterrupt(3, countAction, RISING);
  p.line = HIGH;
  // The read itself notices the edge and runs the action. It also stores the new level, so the
  // refresh below finds nothing to report.
  EXPECT_EQ(digitalRead(3), HIGH);
  EXPECT_EQ(s_fired, 1);
  gpioRefreshInterruptPins();  // no new edge
  EXPECT_EQ(s_fired, 1);
}

TEST_F(Gpio, UnboundPinsKeepWhatWasWritten) {
  digitalWrite(10, HIGH);
  EXPECT_EQ(digitalRead(10), HIGH);
  pinMode(10, OUTPUT);
  EXPECT_EQ(gpioPin(10)->getPinMode(), OUTPUT);
  // A reset brings back LOW, so a level written earlier does not survive it.
  gpioInit();
  EXPECT_EQ(digitalRead(10), LOW);
}

}  // namespace
