package android.app;

interface IUiAutomationConnection {}
