// The English terms of service, shown by the settings dialog; a constant of the build.
export const termsEn = `# Varrowick Terms of Service

**Last updated: April 6, 2026**

**Effective date: April 6, 2026**

These terms govern your use of Varrowick ("the application"). By installing or using the application you agree to them. If you do not agree, please do not use the application.

---

## 1. Service Description

1. Varrowick is a tool for sending files, folders and short messages between devices on the same local network.
2. Everything runs locally on your devices, which talk to each other directly, without cloud servers. The only request that leaves your local network is the fetching of a link preview, as the Privacy Policy describes.
3. All present features are free. Should paid features come in the future, they will be clearly marked with their price, and the features that are free today will stay free.

---

## 2. Acceptable Use

1. Use the application only in ways that comply with the laws and regulations that apply to you.
2. Send only content that you are allowed to send; the kinds of content listed below are forbidden.
3. Send files only to people who agree to receive them. A transfer waits for the recipient to accept it, unless the recipient has turned on auto-save: then offers from any connected device are accepted without asking. Devices are trusted on first use by their certificate fingerprint, with no pairing code, so make sure you connect to the device you mean.
4. Keep your own backups of important files. The application moves files; it is not a backup service.

   - Content that infringes the intellectual property or privacy of others
   - Malware, viruses or any other harmful code
   - Content that is obscene, violent, or incites hatred or discrimination
   - Any other content that is forbidden by law

---

## 3. Intellectual Property

- The application's code, design, icons and name are protected by intellectual property law.
- Content you transfer belongs to its right holders; using the application gives us no rights in it.
- You may not reverse engineer, decompile or disassemble the application, except for versions published as open source, under their licences.

---

## 4. Disclaimer

- **Transferred content:** you alone are responsible for what you send and receive. We cannot see it and do not check it.
- **Network environment:** speed and reliability depend on your local network. Firewalls, guest networks or routers that isolate devices can prevent devices from finding or reaching each other.
- **Data security:** connections are encrypted with TLS and the message history is encrypted on disk, but no system is perfectly secure. Received files are stored unencrypted, and anyone with access to your user account can read them.
- **File integrity:** every chunk of a file travels over TLS, which detects damage in transit, and is acknowledged only after the receiver has written it to disk. We cannot guarantee against faults of disks, file systems or other software.
- **Compatibility:** the application works with compatible versions of Varrowick on other devices. We do not guarantee that it works with every device, operating system or network.

---

## 5. Changes to These Terms

We may change these terms. Changes will be announced in the application or in the release notes of the new version. If you continue to use the application after a change, you accept the changed terms.

---

## 6. Termination

- You may stop using the application and uninstall it at any time. Everything it stores is on your device: delete its data folder and your received files to remove all local data.
- If you breach these terms, we may adjust features or stop providing updates to you.

---

## 7. Governing Law & Dispute Resolution

- These terms are governed by the law of the People's Republic of China (excluding Hong Kong, Macau and Taiwan), unless the law of the place where you live does not allow that choice.
- Any dispute will first be settled by friendly negotiation. If negotiation fails, either party may bring the dispute before the competent court at the developer's location.

---

## 8. Open-Source Components

The application uses open-source components, each under its own licence (such as MIT, Apache 2.0 or LGPL). Those licences apply to the components themselves. Using them does not change anything in the commitments of our Privacy Policy.

---

## 9. Contact Us

If you have any questions about these terms, please contact us:

- E-mail: support@varrowick.example

---

*These terms apply to all client versions of Varrowick (Windows, macOS, Linux, iOS and Android).*
`
